# Console, boot_params, boot heap and payload unpacking, with the Zstandard
# decoder built from its source (lib/common and lib/decompress only).
boot_sources(
  IMAGE console.cc params.cc unpack.cc unpack_image.cc
  PORTABLE console.cc params.cc unpack.cc)

set(_z ${BOOT_ZSTD_DIR}/lib)
set(BOOT_ZSTD_SOURCES
  ${_z}/common/entropy_common.c ${_z}/common/error_private.c ${_z}/common/fse_decompress.c
  ${_z}/common/xxhash.c ${_z}/common/zstd_common.c
  ${_z}/decompress/huf_decompress.c ${_z}/decompress/zstd_ddict.c
  ${_z}/decompress/zstd_decompress.c ${_z}/decompress/zstd_decompress_block.c
  ${CMAKE_CURRENT_SOURCE_DIR}/zstd_glue.c)
set(BOOT_ZSTD_DEFS ZSTD_LEGACY_SUPPORT=0 ZSTD_DISABLE_ASM=1 DYNAMIC_BMI2=0 ZSTD_TRACE=0
  ZSTD_HAVE_WEAK_SYMBOLS=0 ZSTD_STRIP_ERROR_STRINGS=1 DEBUGLEVEL=0 NDEBUG=1 XXH_NO_STDLIB=1)

add_library(boot_zstd_fs OBJECT ${BOOT_ZSTD_SOURCES})
target_include_directories(boot_zstd_fs BEFORE PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/zstd_shim)
target_include_directories(boot_zstd_fs PRIVATE ${_z} ${_z}/common)
target_compile_definitions(boot_zstd_fs PRIVATE ${BOOT_ZSTD_DEFS})
target_compile_options(boot_zstd_fs PRIVATE -std=gnu11 ${BOOT_LONG64_FLAGS} -Wno-all -Wno-extra)

add_library(boot_zstd_host STATIC ${BOOT_ZSTD_SOURCES})
target_include_directories(boot_zstd_host PRIVATE ${_z} ${_z}/common)
target_compile_definitions(boot_zstd_host PRIVATE ${BOOT_ZSTD_DEFS})
target_compile_options(boot_zstd_host PRIVATE -O2 -g)
set_property(GLOBAL APPEND PROPERTY BOOT_PORTABLE_LIBS boot_zstd_host)

boot_host_test(decompressor_core_test SOURCES test/core_test.cc LIBS boot_portable fake_cpu)
boot_host_test(decompressor_inplace_test SOURCES test/inplace_test.cc LIBS boot_portable fake_cpu)
