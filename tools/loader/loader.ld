/* The test loader at a fixed address above the kernels it places (16 MiB
 * and up) and below the modules QEMU puts right after it. */
ENTRY(_start)
SECTIONS
{
  . = 0x6000000;
  __loader_start = .;
  .text : { KEEP(*(.multiboot)) *(.text.start) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .bss : { __bss_start = .; *(.bss .bss.* COMMON) . = ALIGN(16); __bss_end = .; }
  __loader_end = .;
  /DISCARD/ : { *(.note .note.*) *(.comment) *(.eh_frame .eh_frame_hdr) }
}
