# The bounded formatter shared by the stub's log, the load options and the
# decompressor's formatted fatal errors.
boot_sources(IMAGE format_text.cc PORTABLE format_text.cc)
boot_host_test(efistub_format_test SOURCES test/format_test.cc LIBS boot_portable fake_cpu)
