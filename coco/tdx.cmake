# TDX guest support and the memory-acceptance dispatch.
boot_sources(IMAGE tdx.cc tdcall.S accept.cc PORTABLE tdx.cc accept.cc)

# Host tests run the real TDCALL routines with the instruction trapped into
# the fake TDX module.
add_library(fake_tdx STATIC ${PROJECT_SOURCE_DIR}/tests/fakes/tdx/fake_tdx.cc tdcall.S)
target_include_directories(fake_tdx PUBLIC ${BOOT_INCLUDES} ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(fake_tdx PRIVATE TDCALL_HOOK=1 BOOT_HOSTED=1)
target_compile_options(fake_tdx PRIVATE -g)
boot_host_test(coco_tdx_test SOURCES test/tdx_test.cc test/sev_paging_double.cc LIBS fake_hypervisor boot_portable fake_tdx fake_cpu)
