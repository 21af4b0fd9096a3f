# Boot cases of the start-up head and the main routine: placement, paging
# depth, the memory-encryption request and the fatal paths.

set(_spread ${CMAKE_CURRENT_SOURCE_DIR}/spread)
function(spread_case name)
  add_test(NAME ${name} COMMAND ${_spread} ${ARGN})
  set_tests_properties(${name} PROPERTIES LABELS qemu TIMEOUT 600 SKIP_RETURN_CODE 77)
endfunction()

# Randomised placement: several distinct valid addresses over ten boots, and
# at least one above 4 GiB with 8 GiB of memory (mapped on demand).
spread_case(boot.kaslr.spread loader64 --runs 10 -- --image ${PROJECT_BINARY_DIR}/bootimage)
spread_case(boot.kaslr.above4g loader64 --runs 10 --any-phys-above 0x100000000
  -- --image ${PROJECT_BINARY_DIR}/bootimage --memory 8G)
spread_case(boot.kaslr.32bit loader32 --runs 3 --min-distinct 1 -- --image ${PROJECT_BINARY_DIR}/bootimage)
# "nokaslr": the head's default output and no virtual shift.
boot_qemu_test(boot.nokaslr loader64 --append "nokaslr earlyprintk=ttyS0,115200"
  --expect phys=0x1000000 --expect virt=0x1000000 --expect loadflags=0x1
  --expect-console "KASLR disabled: 'nokaslr' on cmdline")
boot_qemu_test(boot.nokaslr.aligned_load loader32 --loader-opt load=0x2000000 --append nokaslr
  --expect phys=0x2000000 --expect virt=0x1000000)

# Paging depth: 5-level when the processor has it, 4-level with "no5lvl".
boot_qemu_test(boot.la57 loader64 --expect paging=5 -- -cpu max,+la57)
boot_qemu_test(boot.la57.no5lvl loader64 --append no5lvl --expect paging=4 -- -cpu max,+la57)
boot_qemu_test(boot.la57.entry5 loader64 --loader-opt la57 --append no5lvl --expect paging=4 -- -cpu max,+la57)

# The later of the two mem_encrypt options wins; the request sets xloadflags bit 7.
boot_qemu_test(boot.mem_encrypt.on loader64 --append "mem_encrypt=off mem_encrypt=on" --expect xloadflags=0xff)
boot_qemu_test(boot.mem_encrypt.off loader64 --append "mem_encrypt=on mem_encrypt=off" --expect xloadflags=0x7f)

# A loader that copied the image's first sector keeps the sentinel set:
# boot_params is cleaned, the command line (in the header) survives.
boot_qemu_test(boot.sentinel loader64 --loader-opt sentinel --append "sentinel case"
  --expect "cmdline=sentinel case")
boot_qemu_test(boot.sentinel.32bit loader32 --loader-opt sentinel --loader-opt setup_data=3
  --append "sentinel case" --expect "cmdline=sentinel case")
boot_qemu_test(boot.cmdline_high.32bit loader32 --memory 5G --loader-opt cmdline=high
  --append "above 4 GiB" --expect "cmdline=above 4 GiB")

# A corrupted payload halts with the decoder's message, never jumps to garbage.
set(_corrupt ${PROJECT_BINARY_DIR}/bootimage-corrupt)
add_custom_command(OUTPUT ${_corrupt}
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/corrupt_payload.py ${PROJECT_BINARY_DIR}/bootimage ${_corrupt}
  DEPENDS ${PROJECT_BINARY_DIR}/bootimage ${CMAKE_CURRENT_SOURCE_DIR}/corrupt_payload.py)
add_custom_target(bootimage_corrupt ALL DEPENDS ${_corrupt})
add_test(NAME boot.corrupt_payload COMMAND ${_boot} loader64 --image ${_corrupt} --timeout 60
  --append "earlyprintk=ttyS0,115200" --expect-halt
  --expect-console "ZSTD-compressed data is corrupt\n\n -- System halted")
set_tests_properties(boot.corrupt_payload PROPERTIES LABELS qemu TIMEOUT 120 SKIP_RETURN_CODE 77)

# A processor without long mode stops at the 32-bit entry, silently.
boot_qemu_test(boot.no_long_mode loader32 --timeout 60 --expect-halt
  --expect-console "testloader: 32-bit entry[^\n]*\n*$" -- -cpu qemu32)

# Serial console from the command line: both forms reach COM1; a baud of 0
# means 9600 instead of a division by zero.
boot_qemu_test(boot.console_uart8250_baud0 loader64 --append "nokaslr console=uart8250,io,0x3f8,0"
  --expect-console "KASLR disabled: 'nokaslr' on cmdline")
boot_qemu_test(boot.earlyprintk_32bit loader32 --append "nokaslr earlyprintk=ttyS0,115200"
  --expect-console "KASLR disabled: 'nokaslr' on cmdline")

# The large kernel proper (tens of MiB, 10^5 relocations): decoded in place
# at a random address and relocated in a real boot.
if(TARGET bootimage_large)
  foreach(road loader32 loader64)
    add_test(NAME boot.large.${road} COMMAND ${_boot} ${road} --image ${PROJECT_BINARY_DIR}/bootimage-large
      --memory 1G --append "large ${road}" --expect "cmdline=large ${road}")
    set_tests_properties(boot.large.${road} PROPERTIES LABELS qemu TIMEOUT 300 SKIP_RETURN_CODE 77)
  endforeach()
endif()
