/* Protected-mode part of the boot image. Linked at its file offset (0x5000)
 * so that symbol values are relative virtual addresses of the PE view; the
 * code is position-independent and runs wherever it is loaded. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(_head)

PM_BASE = 0x5000;

SECTIONS
{
  . = PM_BASE;
  _head = .;
  .head.text : {
    KEEP(*(.head.text))
  }
  .rodata.payload : {
    KEEP(*(.rodata.payload))
  }
  .text : ALIGN(64) {
    _text = .;
    KEEP(*(.text.entry*))
    *(.text .text.*)
    _etext = .;
  }
  .rodata : ALIGN(64) {
    KEEP(*(.rodata.image_info))
    *(.rodata .rodata.*)
    *(.srodata .srodata.*)
  }
  /* Global constructors would never run: there must be none. */
  .init_array : { *(.init_array*) *(.ctors*) *(.fini_array*) *(.dtors*) }
  .gnu.hash : { *(.gnu.hash) }
  .hash : { *(.hash) }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .gnu.version : { *(.gnu.version) }
  .gnu.version_d : { *(.gnu.version_d) }
  .gnu.version_r : { *(.gnu.version_r) }
  .rela.dyn : { *(.rela.*) }
  .dynamic : { *(.dynamic) }
  .got : { *(.got) *(.igot) }
  .got.plt : { *(.got.plt) *(.igot.plt) }
  .plt : { *(.plt) *(.iplt) *(.plt.got) *(.plt.sec) }

  /* The PE .data section starts on a page; the GDT comes first. */
  .data : ALIGN(0x1000) {
    _data = .;
    KEEP(*(.data.head))
    *(.data .data.*)
    . = ALIGN(4);
    . += 4;                 /* room for the file checksum in the last word */
    . = ALIGN(0x200);
    _edata = .;
  }

  .bss (NOLOAD) : ALIGN(0x1000) {
    _bss = .;
    KEEP(*(.bss.stack))
    *(.dynbss)
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(8);
    _ebss = .;
  }

  .pgtable (NOLOAD) : ALIGN(0x1000) {
    head_page_tables = .;
    . += 6 * 0x1000;
    pgtable_pool = .;
    . += 0x1a000;
    pgtable_pool_end = .;
    mode_switch_top_page = .;
    . += 0x1000;
    _image_end = .;
    _end = .;
  }

  /DISCARD/ : {
    *(.note.* .comment .eh_frame* .sframe .interp)
  }
}

ASSERT(SIZEOF(.rela.dyn) == 0, "image needs load-time relocations")
ASSERT(SIZEOF(.init_array) == 0, "image has global constructors or destructors")
ASSERT(SIZEOF(.got) <= 24, "image uses a global offset table")
ASSERT(SIZEOF(.got.plt) <= 24, "image uses a procedure linkage table")
ASSERT(SIZEOF(.plt) == 0, "image uses a procedure linkage table")
ASSERT(_ebss - _bss >= 0x4000, "BSS smaller than the boot stack")
ASSERT(((_ebss - _bss) % 8) == 0, "BSS length not a multiple of 8")
