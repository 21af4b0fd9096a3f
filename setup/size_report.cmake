# Checks that setup.bin is exactly the 0x5000-byte setup part and writes the
# use of its fixed budget (code and strings below 0x4000, data in
# 0x4010-0x5000, BSS above).
file(SIZE ${BIN} _size)
if(NOT _size EQUAL 20480)
  message(FATAL_ERROR "setup.bin is ${_size} bytes, not 0x5000")
endif()
execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE _syms)
foreach(s _setup_code_end _setup_data_end setup_end)
  string(REGEX MATCH "([0-9a-f]+) [A-Za-z] ${s}\n" _m "${_syms}")
  math(EXPR _${s} "0x${CMAKE_MATCH_1}")
endforeach()
math(EXPR _code_free "0x4000 - ${__setup_code_end}")
math(EXPR _data_used "${__setup_data_end} - 0x4010")
math(EXPR _bss "${_setup_end} - 0x5000")
set(_text "setup part: code and strings end at ${__setup_code_end} of 16384 (${_code_free} bytes free), data ${_data_used} bytes of 1264 before the version string, BSS ${_bss} bytes (setup_end ${_setup_end})\n")
file(WRITE ${OUT} "${_text}")
message(STATUS "${_text}")
