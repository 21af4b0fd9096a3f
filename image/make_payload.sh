#!/usr/bin/env bash
# Builds the compressed payload from a kernel proper linked with --emit-relocs:
# the stripped ELF image followed by its relocation table, as one Zstandard
# frame with a content checksum and a little-endian u32 of the decompressed
# length; and the assembly that carries it with the build constants.
set -euo pipefail
kernel=$1 reloc_tool=$2 out=$3 objcopy=${OBJCOPY:-objcopy} level=${ZSTD_LEVEL:-19}
mkdir -p "$out"
layout=$("$reloc_tool" --layout "$kernel")
eval "$(echo "$layout" | tr ' ' '\n' | grep -E '^(kernel_mem_size|reloc_field_window)=')"
"$reloc_tool" "$kernel" "$out/kernel.reloc_table"
"$objcopy" --strip-all --remove-section='.rela*' "$kernel" "$out/kernel.stripped"
cat "$out/kernel.stripped" "$out/kernel.reloc_table" > "$out/kernel.bin"
unpacked=$(stat -c %s "$out/kernel.bin")
zstd -q -f -"$level" -T0 --check "$out/kernel.bin" -o "$out/kernel.zst"
cp "$out/kernel.zst" "$out/payload.bin.tmp"
printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((unpacked & 255)) $((unpacked >> 8 & 255)) $((unpacked >> 16 & 255)) $((unpacked >> 24 & 255)))" >> "$out/payload.bin.tmp"
mv "$out/payload.bin.tmp" "$out/payload.bin"
packed=$(stat -c %s "$out/payload.bin")
cat > "$out/payload.S.tmp" <<ASM
/* Generated: the compressed kernel proper and its build constants. */
	.section .rodata.payload, "a"
	.globl compressed_payload, compressed_payload_end
	.hidden compressed_payload, compressed_payload_end
compressed_payload:
	.incbin "$out/payload.bin"
compressed_payload_end:
	.section .rodata.payload_constants, "a"
	.balign 8
	.globl payload_packed_size, payload_unpacked_size, kernel_mem_size, reloc_field_window
	.hidden payload_packed_size, payload_unpacked_size, kernel_mem_size, reloc_field_window
payload_packed_size:	.long $packed
payload_unpacked_size:	.long $unpacked
kernel_mem_size:	.quad $kernel_mem_size
reloc_field_window:	.quad $reloc_field_window
ASM
mv "$out/payload.S.tmp" "$out/payload.S"
printf 'unpacked=%s\nkernel_mem_size=%s\npacked=%s\nreloc_field_window=%s\n' "$unpacked" "$kernel_mem_size" "$packed" "$reloc_field_window" > "$out/payload.info"
