# Host tests of the instruction decoder: the exact sources under test with
# the generated tables, under ASan and UBSan.
boot_host_library(insn_host
  ${CMAKE_CURRENT_LIST_DIR}/../insn.cc ${CMAKE_CURRENT_LIST_DIR}/../insn_attr.cc ${_insn_tables})
target_include_directories(insn_host PUBLIC ${_insn_gen_dir})

boot_host_test(insn_decode_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/insn_decode_test.cc ${CMAKE_CURRENT_LIST_DIR}/insn_attr_test.cc
  LIBS insn_host)

# Differential test against Zydis and objdump over pinned system libraries
# and seeded random strings.
find_library(ZYDIS_LIB Zydis)
if(ZYDIS_LIB)
  add_executable(insn_diff ${CMAKE_CURRENT_LIST_DIR}/insn_diff.cc)
  target_include_directories(insn_diff PRIVATE ${BOOT_INCLUDES})
  target_compile_options(insn_diff PRIVATE -O2 -g -Wall -Wextra -Wno-unused-parameter)
  find_package(Threads REQUIRED)
  target_link_libraries(insn_diff PRIVATE insn_host ${ZYDIS_LIB} Threads::Threads)
  # The pinned corpora: the C and maths libraries of both classes (the
  # 32-bit ones from the i386 C library package).
  set(_lib64 /lib/${CMAKE_LIBRARY_ARCHITECTURE})
  add_test(NAME insn_diff COMMAND insn_diff 200000 ${_lib64}/libc.so.6 ${_lib64}/libm.so.6
           /lib32/libc.so.6 /lib32/libm.so.6)
  set_tests_properties(insn_diff PROPERTIES LABELS tool TIMEOUT 120)
else()
  message(STATUS "Zydis not found: differential decoder test not built (run tools/install-deps.sh)")
endif()

add_test(NAME insn_gen_opattr_test COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/gen_opattr_test.py)
set_tests_properties(insn_gen_opattr_test PROPERTIES LABELS unit TIMEOUT 60)
