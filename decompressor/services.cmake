# Decompressor services: string routines, command line, serial console, CPU
# features, entropy, EFI and ACPI tables, physical slot search.
set(_svc string.cc cmdline.cc cmdline_parse.cc serial.cc cpufeature.cc entropy.cc
  efi_tables.cc acpi.cc slots.cc)
boot_sources(IMAGE ${_svc} PORTABLE ${_svc})

# Port bus fake shared by host tests of port users.
add_library(fake_ports STATIC ${PROJECT_SOURCE_DIR}/tests/fakes/ports/fake_ports.cc)
target_include_directories(fake_ports PUBLIC ${BOOT_INCLUDES} ${PROJECT_SOURCE_DIR}/tests)
target_compile_options(fake_ports PRIVATE -g ${BOOT_HOST_SAN})
target_compile_definitions(fake_ports PUBLIC BOOT_HOSTED=1)

foreach(t string cmdline serial cpu entropy efi_tables acpi slots)
  boot_host_test(services_${t}_test SOURCES test/services_${t}_test.cc
    LIBS boot_portable fake_cpu fake_ports)
endforeach()
