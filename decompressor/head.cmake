boot_sources(IMAGE head.S)
