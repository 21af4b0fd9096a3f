# SEV-ES/SEV-SNP guest support: GHCB protocol, SNP CPUID, page validation,
# set-up and the #VC handlers; the 32-bit head's SEV routines.
set(_sev_portable ghcb.cc sev_cpuid.cc sev_setup.cc snp_pages.cc vc_handlers.cc)
boot_sources(IMAGE ${_sev_portable} sev_hw_native.cc sev_head32.S sev_standins.cc PORTABLE ${_sev_portable})

# The fake SEV platform (hypervisor, SVSM, processor state, #VC trap mode).
set(_fake_hv ${PROJECT_SOURCE_DIR}/tests/fakes/hypervisor)
add_library(fake_hypervisor OBJECT ${_fake_hv}/fake_hypervisor.cc)
target_include_directories(fake_hypervisor PUBLIC ${BOOT_INCLUDES} ${PROJECT_SOURCE_DIR}/tests)
target_compile_options(fake_hypervisor PRIVATE -g -Wall -Wextra ${BOOT_HOST_SAN})
target_compile_definitions(fake_hypervisor PUBLIC BOOT_HOSTED=1)

boot_host_test(coco_sev_test
  SOURCES test/sev_ghcb_test.cc test/sev_cpuid_test.cc test/sev_paging_double.cc
  LIBS fake_hypervisor boot_portable fake_cpu)
