# Identity paging, the page-fault mapper, the 4/5-level switch with its
# trampoline, load-address randomisation and formatted fatal errors.
set(_paging identmap.cc paging_depth.cc paging_switch.cc trampoline.S fatal_fmt.cc)
boot_sources(IMAGE ${_paging} paging_native.cc PORTABLE ${_paging})

boot_host_test(decompressor_paging_test
  SOURCES test/paging_identmap_test.cc test/paging_switch_test.cc test/paging_fatal_fmt_test.cc
    test/paging_test_util.cc
  LIBS boot_portable fake_cpu)

# Load-address randomisation.
boot_sources(IMAGE kaslr.cc PORTABLE kaslr.cc)
boot_host_test(decompressor_kaslr_test SOURCES test/kaslr_choose_test.cc
  LIBS boot_portable fake_firmware fake_cpu)
