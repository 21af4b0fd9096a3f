# The decompressor's 64-bit exception table and its entry stubs.
boot_sources(IMAGE idt.cc idt_stubs.S)
