/* Lays the generator's test fixture out like a kernel proper: text at
 * 0xffffffff81000000 for physical 16 MiB, a zero-based section in its own
 * segment, and a file-backed BSS. */
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(f_entry_phys)

LOAD_OFFSET = 0xffffffff80000000;
f_abs_small = 0x1234;

PHDRS {
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
  zb PT_LOAD FLAGS(6);
  rest PT_LOAD FLAGS(6);
}

SECTIONS {
  . = 0xffffffff81000000;
  .text : AT(ADDR(.text) - LOAD_OFFSET) { *(.text) } :text
  f_script_inside = ABSOLUTE(f_start) + 0x10;
  . = ALIGN(0x200000);
  .data : AT(ADDR(.data) - LOAD_OFFSET) { *(.data) } :data
  . = ALIGN(0x200000);
  f_zb_load = .;
  .zb 0 : AT(f_zb_load - LOAD_OFFSET) { *(.zb) } :zb
  . = f_zb_load + SIZEOF(.zb);
  . = ALIGN(0x200000);
  .bss : AT(ADDR(.bss) - LOAD_OFFSET) { f_bss_start = .; LONG(0) *(.bss) . = ALIGN(4096); } :rest
  f_end = .;
  f_entry_phys = ABSOLUTE(f_entry) - LOAD_OFFSET;
  /DISCARD/ : { *(.note.*) }
}
