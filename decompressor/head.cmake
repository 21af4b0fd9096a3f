# Start-up head and main routine of the decompressor.
boot_sources(IMAGE head.S main.cc)
