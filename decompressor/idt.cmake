# The decompressor's 64-bit exception table and its entry stubs.
boot_sources(IMAGE idt.cc idt_stubs.S)

# The stubs run natively in the test (a hand-built frame and IRETQ).
boot_host_test(decompressor_idt_test
  SOURCES test/idt_test.cc idt.cc idt_stubs.S ${PROJECT_SOURCE_DIR}/coco/test/sev_paging_double.cc
  LIBS fake_hypervisor boot_portable fake_cpu)

# The kernel proper is entered with no exception table at all, on both
# boot-protocol entries (a guest without SEV: no CC blob either).
foreach(road loader32 loader64)
  boot_qemu_test(boot.${road}.idt_dropped ${road} --append "console=ttyS0"
    --expect idt=empty --expect cc_blob=0x0)
endforeach()
