/* Layout of the test kernel proper: text at 0xffffffff81000000 for physical
 * 16 MiB, four LOAD segments 2 MiB apart (the third zero-based, like a
 * per-CPU area), every byte stored in the file, entry point physical. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(tk_entry_phys)

LOAD_OFFSET = 0xffffffff80000000;

/* Absolute symbols that never move: a fixed address near the top of the
 * address space and a small constant. */
tk_abs_fixed = 0xffffffffff5fe000;
tk_abs_small = 0x7000;

PHDRS {
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
  zb PT_LOAD FLAGS(6);
  bss PT_LOAD FLAGS(6);
}

SECTIONS {
  . = 0xffffffff81000000;
  _text = .;
  .text : AT(ADDR(.text) - LOAD_OFFSET) {
    *(.head.text)
    *(.text .text.*)
  } :text
  _etext = .;

  . = ALIGN(0x200000);
  .rodata : AT(ADDR(.rodata) - LOAD_OFFSET) { *(.rodata .rodata.*) } :data
  .data : AT(ADDR(.data) - LOAD_OFFSET) { *(.data .data.*) }

  . = ALIGN(0x200000);
  __zb_load = .;
  .zb 0 : AT(__zb_load - LOAD_OFFSET) {
    __zb_start = .;
    *(.zb .zb.*)
    __zb_end = .;
  } :zb
  . = __zb_load + SIZEOF(.zb);

  /* Page tables for the kernel's own mapping come from a pool sized by
   * the image: one table per 2 MiB of it and room for the identity map. */
  . = ALIGN(0x200000);
  __pt_pool_size = ((. - _text) / 0x200000 + 48) * 4096;
  .bss : AT(ADDR(.bss) - LOAD_OFFSET) {
    __bss_start = .;
    LONG(0)  /* makes the section file-backed: its zeros are stored */
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4096);
    __pt_pool = .;
    . = . + __pt_pool_size;
    __pt_pool_end = .;
  } :bss
  _end = .;

  tk_entry_phys = ABSOLUTE(tk_entry) - LOAD_OFFSET;

  /DISCARD/ : { *(.note.*) *(.comment) *(.eh_frame) *(.eh_frame_hdr) }
}
