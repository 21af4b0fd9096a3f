# Native hardware access behind <boot/hw.h> (host tests link the fake processor instead).
boot_sources(IMAGE hw_native.cc)
