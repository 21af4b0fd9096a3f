/* The setup part: one real-mode segment laid out at its file offsets. The
 * boot-sector area and the header fields are rewritten by the joining tool;
 * 0x4000-0x4010 is its .compat entry and 0x4500 its version string. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(realmode_entry)

SETUP_CODE_LIMIT = 0x4000;
SETUP_COMPAT = 0x4000;
SETUP_DATA = 0x4010;
SETUP_VERSION = 0x4500;
SETUP_SIZE = 0x5000;

SECTIONS
{
  . = 0;
  .header : {
    KEEP(*(.header))
  }
  .text : {
    *(.text.realmode)
    *(.text .text.*)
    *(.text.pm32)
  }
  .rodata : {
    *(.rodata .rodata.*)
  }
  _setup_code_end = .;

  . = SETUP_DATA;
  .data : {
    *(.data .data.*)
  }
  _setup_data_end = .;

  . = SETUP_VERSION;
  .version : {
    KEEP(*(.version))
  }
  .signature SETUP_SIZE - 4 : {
    KEEP(*(.signature))
  }

  .bss SETUP_SIZE (NOLOAD) : {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
    setup_end = .;
  }

  .init_array : { *(.init_array*) *(.ctors*) *(.fini_array*) *(.dtors*) }
  .got : { *(.got) *(.got.plt) *(.igot.plt) }
  .plt : { *(.plt) *(.iplt) }
  .rel.dyn : { *(.rel.*) *(.rela.*) }

  /DISCARD/ : {
    *(.note.* .comment .eh_frame* .interp .dynamic .dynsym .dynstr .hash .gnu.hash)
  }
}

ASSERT(_setup_code_end <= SETUP_CODE_LIMIT, "setup code and strings reach the .compat entry at 0x4000")
ASSERT(_setup_data_end <= SETUP_VERSION, "setup data reaches the version string at 0x4500")
ASSERT(SIZEOF(.version) == 0x100, "version string area is not 256 bytes")
ASSERT(setup_signature == SETUP_SIZE - 4, "setup signature is not the last word of the setup part")
ASSERT(hdr_end == 0x26c, "setup header is not 123 bytes at 0x1f1")
ASSERT(realmode_entry == 0x26c, "real-mode entry is not at 0x26c")
ASSERT(setup_end <= 0x7000, "setup data and BSS leave too little heap below a loader's stack")
ASSERT(SIZEOF(.got) == 0 && SIZEOF(.plt) == 0 && SIZEOF(.rel.dyn) == 0, "setup part needs relocations")
ASSERT(SIZEOF(.init_array) == 0, "setup part has global constructors")
