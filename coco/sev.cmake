# SEV-ES/SEV-SNP guest support: GHCB protocol, SNP CPUID, page validation,
# set-up and the #VC handlers; the 32-bit head's SEV routines.
set(_sev_portable ghcb.cc sev_cpuid.cc sev_setup.cc snp_pages.cc vc_handlers.cc)
boot_sources(IMAGE ${_sev_portable} sev_hw_native.cc sev_head32.S PORTABLE ${_sev_portable})

# The fake SEV platform (hypervisor, SVSM, processor state, #VC trap mode).
set(_fake_hv ${PROJECT_SOURCE_DIR}/tests/fakes/hypervisor)
add_library(fake_hypervisor OBJECT ${_fake_hv}/fake_hypervisor.cc)
target_include_directories(fake_hypervisor PUBLIC ${BOOT_INCLUDES} ${PROJECT_SOURCE_DIR}/tests)
target_compile_options(fake_hypervisor PRIVATE -g -Wall -Wextra ${BOOT_HOST_SAN})
target_compile_definitions(fake_hypervisor PUBLIC BOOT_HOSTED=1)

# Trap mode runs the real #VC handlers (and so the decoder): a separate
# object library, linked by the tests that use it.
add_library(fake_vc_trap OBJECT ${_fake_hv}/vc_trap.cc)
target_include_directories(fake_vc_trap PUBLIC ${BOOT_INCLUDES} ${PROJECT_SOURCE_DIR}/tests)
target_compile_options(fake_vc_trap PRIVATE -g -Wall -Wextra ${BOOT_HOST_SAN})
target_compile_definitions(fake_vc_trap PUBLIC BOOT_HOSTED=1)

boot_host_test(coco_sev_test
  SOURCES test/sev_ghcb_test.cc test/sev_cpuid_test.cc test/snp_pages_test.cc test/sev_setup_test.cc test/vc_handlers_test.cc test/sev_flow_test.cc
          test/sev_paging_double.cc
  LIBS fake_hypervisor fake_vc_trap boot_portable fake_cpu)

# Globals set before the image moves must survive its BSS clear.
add_test(NAME coco_data_globals
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/test/check_data_globals.sh ${CMAKE_CURRENT_SOURCE_DIR}/test/data_globals.txt
          "$<$<TARGET_EXISTS:bootimage_pm>:$<TARGET_FILE:bootimage_pm>>" $<TARGET_OBJECTS:boot_image_objs>)
set_tests_properties(coco_data_globals PROPERTIES LABELS tool)

# The 32-bit code run in compatibility mode: the test executable must lie
# below 4 GiB, so it is linked without PIE.
boot_host_test(coco_sev_head32_test
  SOURCES test/sev_head32_test.cc test/sev_paging_double.cc sev_head32.S
  LIBS fake_hypervisor boot_portable fake_cpu)
target_compile_options(coco_sev_head32_test PRIVATE -fno-pie)
target_link_options(coco_sev_head32_test PRIVATE -no-pie)
