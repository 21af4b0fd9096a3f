# Compiler flavours: the freestanding 64-bit image code (long64), the 16-bit
# setup code (real16) and the hosted builds of the same sources for tests.

set(BOOT_FS_CXX_ONLY -fno-exceptions -fno-rtti -fno-threadsafe-statics)
set(BOOT_FS_COMMON
  -ffreestanding
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector
  -fno-common -fcf-protection=none -ffunction-sections -fdata-sections
  -fno-strict-aliasing -Wall -Wextra -Wno-unused-parameter)

# Image code: position-independent, hidden visibility, no red zone, no SSE.
set(BOOT_LONG64_FLAGS ${BOOT_FS_COMMON}
  -m64 -march=x86-64 -mno-red-zone -mgeneral-regs-only -mno-mmx -mno-sse -mno-sse2
  -fpie -fvisibility=hidden -fno-plt -O2 -DBOOT_FREESTANDING=1
  -include ${PROJECT_SOURCE_DIR}/include/boot/fs_prelude.h)

# 16-bit setup code: fixed addresses within its segment, i386 instructions only.
set(BOOT_REAL16_FLAGS ${BOOT_FS_COMMON}
  -m16 -march=i386 -mregparm=3 -mpreferred-stack-boundary=2 -mno-red-zone -mgeneral-regs-only
  -fno-pic -fno-pie -Os --param=min-pagesize=0 -DBOOT_FREESTANDING=1 -DBOOT_REAL16=1)

set(BOOT_INCLUDES ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR})

# boot_fs_library(NAME SOURCES...): object library for the 64-bit image.
function(boot_fs_library name)
  add_library(${name} OBJECT ${ARGN})
  target_include_directories(${name} PRIVATE ${BOOT_INCLUDES})
  target_compile_options(${name} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-std=c++20 ${BOOT_LONG64_FLAGS} ${BOOT_FS_CXX_ONLY}>
    $<$<COMPILE_LANGUAGE:C>:-std=gnu11 ${BOOT_LONG64_FLAGS}>
    $<$<COMPILE_LANGUAGE:ASM>:-m64 -fpie -DBOOT_FREESTANDING=1>)
endfunction()

# boot_real16_library(NAME SOURCES...): object library for the setup code.
function(boot_real16_library name)
  add_library(${name} OBJECT ${ARGN})
  target_include_directories(${name} PRIVATE ${BOOT_INCLUDES})
  target_compile_options(${name} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-std=c++20 ${BOOT_REAL16_FLAGS} ${BOOT_FS_CXX_ONLY}>
    $<$<COMPILE_LANGUAGE:C>:-std=gnu11 ${BOOT_REAL16_FLAGS}>
    $<$<COMPILE_LANGUAGE:ASM>:-m16 -march=i386 -DBOOT_FREESTANDING=1 -DBOOT_REAL16=1>)
endfunction()

option(BOOT_SANITIZE "Build host tests with ASan and UBSan" ON)
set(BOOT_HOST_SAN "")
if(BOOT_SANITIZE)
  set(BOOT_HOST_SAN -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
endif()

# boot_host_library(NAME SOURCES...): the portable sources built hosted, for tests.
function(boot_host_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${BOOT_INCLUDES})
  target_compile_options(${name} PRIVATE -g -O1 -Wall -Wextra -Wno-unused-parameter ${BOOT_HOST_SAN})
  target_compile_definitions(${name} PUBLIC BOOT_HOSTED=1)
  target_link_options(${name} PUBLIC ${BOOT_HOST_SAN})
endfunction()

# boot_host_test(NAME SOURCES... [LIBS libs...]): a GoogleTest program under CTest.
function(boot_host_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${BOOT_INCLUDES} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE -g -O1 -Wall -Wextra -Wno-unused-parameter ${BOOT_HOST_SAN})
  target_compile_definitions(${name} PRIVATE BOOT_HOSTED=1 BOOT_SOURCE_DIR="${PROJECT_SOURCE_DIR}" BOOT_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_link_options(${name} PRIVATE ${BOOT_HOST_SAN})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 600)
endfunction()

# boot_qemu_test(NAME ROAD [ARGS...]): one boot case judged by the test kernel's report.
function(boot_qemu_test name road)
  add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/qemu/boot ${road} --image ${PROJECT_BINARY_DIR}/bootimage ${ARGN})
  set_tests_properties(${name} PROPERTIES LABELS qemu TIMEOUT 300 SKIP_RETURN_CODE 77)
endfunction()

# boot_sources([IMAGE files...] [PORTABLE files...]): a component adds its
# sources to the image (freestanding, linked into build/bootimage) and to the
# portable set (built hosted into the library `boot_portable` that host tests
# link). Paths are relative to the calling CMakeLists.txt or fragment.
function(boot_sources)
  cmake_parse_arguments(S "" "" "IMAGE;PORTABLE" ${ARGN})
  foreach(kind IMAGE PORTABLE)
    foreach(f ${S_${kind}})
      get_filename_component(abs ${f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_LIST_DIR})
      set_property(GLOBAL APPEND PROPERTY BOOT_${kind}_SOURCES ${abs})
    endforeach()
  endforeach()
endfunction()

# Source fragments: a folder shared by several areas keeps one `<area>.cmake`
# per area next to its CMakeLists.txt.
macro(boot_include_fragments)
  file(GLOB _frags CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  foreach(_f ${_frags})
    include(${_f})
  endforeach()
endmacro()
