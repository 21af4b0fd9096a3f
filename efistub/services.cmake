# Firmware-call layer with the 64-to-32-bit call gate, and the small
# firmware helpers.
boot_sources(
  IMAGE firmware_call.cc fw_helpers.cc gate32.S
  PORTABLE firmware_call.cc fw_helpers.cc)

# Fake 64-bit and 32-bit firmware (the 32-bit one stands in for the gate).
add_library(fake_firmware STATIC ${PROJECT_SOURCE_DIR}/tests/fakes/firmware/fake_firmware.cc)
target_include_directories(fake_firmware PUBLIC ${BOOT_INCLUDES} ${PROJECT_SOURCE_DIR}/tests)
target_compile_options(fake_firmware PRIVATE -g ${BOOT_HOST_SAN})
target_compile_definitions(fake_firmware PUBLIC BOOT_HOSTED=1)
target_link_libraries(fake_firmware PUBLIC pthread)

foreach(t firmware_call fw_helpers)
  boot_host_test(efistub_${t}_test SOURCES test/${t}_test.cc
    LIBS boot_portable fake_firmware fake_cpu fake_ports)
endforeach()
