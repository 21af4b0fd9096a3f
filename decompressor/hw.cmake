boot_sources(IMAGE hw_native.cc)
