// Boot heap and payload unpacking: one-shot Zstandard decoding into the
// output buffer, ELF LOAD segment placement and relocation. Shared by the
// legacy road (output identity-mapped on demand) and the EFI stub. Long mode.
#include "decompressor/unpack.h"

#include <boot/elf.h>
#include <boot/hw.h>

#include "decompressor/console.h"
#include "decompressor/zstd_glue.h"

extern "C" {
// Decodes the compressed payload into outbuf, moves its LOAD segments to their final offsets
// there, and adjusts address fields when the virtual address differs from the link address.
// Working memory comes from a small bump heap held in globals, first for the decoder and then for
// the program headers. The order matters: the headers are saved before segments move, and
// relocation patches the segments where they finally lie. Decoder failures return ~0 through
// error_cb, while ELF and relocation errors go to boot_fatal.
alignas(64) u8 boot_heap_area[BOOT_HEAP_SIZE];
u64 heap_start, heap_limit, heap_next;
s32 heap_live_count;

void *boot_heap_alloc(int size) {
  if (size < 0) return nullptr;
  u64 p = heap_next ? heap_next : heap_start;
  p = (p + 7) & ~7ull;
  u64 end = p + (u64)size;
  // An allocation ending exactly at the limit is refused too; a zero limit turns the check off.
  if (heap_limit && end >= heap_limit) return nullptr;
  heap_next = end;
  heap_live_count++;
  return reinterpret_cast<void *>(p);
}

void boot_heap_release(void *) {
  // Single blocks are not reclaimed. The heap rewinds only when the last live block is released,
  // so each successful allocation needs one release.
  if (--heap_live_count == 0) heap_next = heap_start;
}

u64 report_zstd_failure(size_t result, unpack_error_fn error_cb) {
  const char *msg;
  switch (zstd_error_code(result)) {
    case 64:
      msg = "ZSTD decompressor ran out of memory";
      break;
    case 10:
      msg = "Input is not in the ZSTD format (wrong magic bytes)";
      break;
    case 20:
    case 22:
    case 70:
      msg = "ZSTD-compressed data is corrupt";
      break;
    default:
      msg = "ZSTD-compressed data is probably corrupt";
      break;
  }
  error_cb(msg);
  return ~0ull;
}
}

namespace {

constexpr u64 kTwoMiB = 0x200000;
constexpr s64 kRelocBias = 0x7f000000;

void apply_relocations(const kernel_payload &pl, u64 outbuf, u64 delta) {
  // The table ends the unpacked data and is read backwards: 32-bit entries, inverse 32-bit
  // entries, then 64-bit entries, each list closed by a zero.
  const u8 *p = phys_ptr<u8>(outbuf + pl.unpacked_size - 4);
  auto next_entry = [&p] {
    s32 e;
    __builtin_memcpy(&e, p, 4);
    p -= 4;
    return e;
  };
  auto field_of = [&](s32 entry, const char *msg) {
    // Entries are sign-extended link addresses. For example, 0x81000100 reads as -0x7effff00, and
    // adding the bias gives offset 0x100 in outbuf.
    u64 field = outbuf + (u64)((s64)entry + kRelocBias);
    if (field < outbuf || field > outbuf + pl.field_window) boot_fatal(msg);
    return phys_ptr<u8>(field);
  };
  for (s32 e; (e = next_entry()) != 0;) {
    u8 *f = field_of(e, "32-bit relocation outside of kernel!\n");
    u32 v;
    __builtin_memcpy(&v, f, 4);
    v += (u32)delta;
    __builtin_memcpy(f, &v, 4);
  }
  for (s32 e; (e = next_entry()) != 0;) {
    u8 *f = field_of(e, "inverse 32-bit relocation outside of kernel!\n");
    u32 v;
    __builtin_memcpy(&v, f, 4);
    // These fields fall as the kernel moves up, so delta is subtracted.
    v -= (u32)delta;
    __builtin_memcpy(f, &v, 4);
  }
  for (s32 e; (e = next_entry()) != 0;) {
    u8 *f = field_of(e, "64-bit relocation outside of kernel!\n");
    u64 v;
    __builtin_memcpy(&v, f, 8);
    v += delta;
    __builtin_memcpy(f, &v, 8);
  }
}

}  // namespace

u64 unpack_payload(const kernel_payload &pl, u64 outbuf, u64 virt_addr, unpack_error_fn error_cb) {
  // A heap already set up by the caller is kept.
  if (!heap_start) {
    heap_start = reinterpret_cast<u64>(boot_heap_area);
    heap_limit = heap_start + BOOT_HEAP_SIZE;
  }

  void *w = boot_heap_alloc((int)zstd_workspace_size);
  zstd_dctx *dctx = w ? zstd_init_static(w, zstd_workspace_size) : nullptr;
  if (!dctx) {
    error_cb("Out of memory while allocating zstd_dctx");
    if (w) boot_heap_release(w);
    return ~0ull;
  }
  // packed_size also counts the 4-byte trailer, which the decoder would take for the start of
  // another frame, so the frame's own length is found first.
  size_t frame = zstd_frame_size(pl.data, pl.packed_size);
  if (zstd_is_error(frame)) {
    report_zstd_failure(frame, error_cb);
    boot_heap_release(w);
    return ~0ull;
  }
  size_t got = zstd_decompress(dctx, phys_ptr<u8>(outbuf), pl.unpacked_size, pl.data, frame);
  if (zstd_is_error(got)) {
    report_zstd_failure(got, error_cb);
    boot_heap_release(w);
    return ~0ull;
  }
  // This rewinds the heap if no other block is live, so the program headers can reuse the
  // workspace's memory.
  boot_heap_release(w);

  elf64_hdr eh;
  __builtin_memcpy(&eh, phys_ptr<u8>(outbuf), sizeof eh);
  if (eh.e_ident[0] != 0x7f || eh.e_ident[1] != 'E' || eh.e_ident[2] != 'L' || eh.e_ident[3] != 'F')
    boot_fatal("Kernel is not a valid ELF file");

  auto *ph = static_cast<elf64_phdr *>(boot_heap_alloc(eh.e_phnum * (int)sizeof(elf64_phdr)));
  if (!ph) boot_fatal("Failed to allocate space for phdrs");
  // Segments may land on the headers at the front of outbuf, so the loop works from this copy.
  __builtin_memcpy(ph, phys_ptr<u8>(outbuf + eh.e_phoff), eh.e_phnum * sizeof(elf64_phdr));
  for (u32 i = 0; i < eh.e_phnum; i++) {
    if (ph[i].p_type != PT_LOAD) continue;
    if (ph[i].p_align % kTwoMiB) boot_fatal("Alignment of LOAD segment isn't multiple of 2MB");
    // Source and destination share one buffer and may overlap, hence memmove. A p_paddr of
    // 0x1000000 lands at outbuf itself.
    __builtin_memmove(phys_ptr<u8>(outbuf + ph[i].p_paddr - kernel_load_base),
                      phys_ptr<u8>(outbuf + ph[i].p_offset), ph[i].p_filesz);
  }
  boot_heap_release(ph);

  // Only the virtual address matters here; a different outbuf alone needs no relocation.
  u64 delta = virt_addr - kernel_load_base;
  if (delta) apply_relocations(pl, outbuf, delta);
  return eh.e_entry - kernel_load_base;
}
