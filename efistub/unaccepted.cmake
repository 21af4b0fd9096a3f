# Unaccepted-memory bitmap (the decompressor's side).
boot_sources(IMAGE unaccepted.cc PORTABLE unaccepted.cc)
boot_host_test(efistub_unaccepted_test SOURCES test/unaccepted_test.cc ${PROJECT_SOURCE_DIR}/coco/test/sev_paging_double.cc LIBS fake_hypervisor boot_portable fake_tdx fake_cpu)
