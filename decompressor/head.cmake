boot_sources(IMAGE head.S main.cc)
