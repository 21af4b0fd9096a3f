# The instruction decoder and its attribute tables. The tables are generated
# at build time from the opcode-map text; the generator checks their rules
# and sizes before anything is compiled.
set(_insn_gen_dir ${CMAKE_CURRENT_BINARY_DIR}/insn_gen)
set(_insn_tables ${_insn_gen_dir}/opattr_tables.cc)
add_custom_command(
  OUTPUT ${_insn_tables} ${_insn_gen_dir}/opattr_tables.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_insn_gen_dir}
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/gen_opattr.py ${CMAKE_CURRENT_LIST_DIR}/opcode_map.txt
          ${_insn_tables} ${_insn_gen_dir}/opattr_tables.h
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/gen_opattr.py ${CMAKE_CURRENT_LIST_DIR}/opcode_map.txt
  COMMENT "Generating the instruction attribute tables"
  VERBATIM)
add_custom_target(insn_opattr_tables DEPENDS ${_insn_tables})
set(BOOT_INSN_GEN_DIR ${_insn_gen_dir} CACHE INTERNAL "generated decoder tables")

boot_sources(
  IMAGE insn.cc insn_attr.cc ${_insn_tables}
  PORTABLE insn.cc insn_attr.cc ${_insn_tables})

# The aggregate libraries are made by the top-level file after every folder:
# order them after the generator and let them find its header.
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _insn_attach_tables)
function(_insn_attach_tables)
  foreach(t boot_portable boot_image_objs)
    if(TARGET ${t})
      add_dependencies(${t} insn_opattr_tables)
      target_include_directories(${t} PRIVATE ${BOOT_INSN_GEN_DIR})
    endif()
  endforeach()
endfunction()

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/test/insn_tests.cmake)
  include(${CMAKE_CURRENT_LIST_DIR}/test/insn_tests.cmake)
endif()
