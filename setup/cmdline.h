// Command-line lookups and the serial console of the setup program. Real
// mode: the command line is read through a segment, below 1 MiB only.
#pragma once

#include "setup/setup.h"

extern "C" {
int rm_cmdline_value(u32 address, const char *option, char *buffer, int size);
int rm_cmdline_flag(u32 address, const char *option);
void rm_serial_console_from_cmdline();
void rm_uart_program(u16 port, u32 baud);
}

// The header's command line; the caller rule for a line above 1 MiB is the
// caller's (value lookups skip it, flags count as present).
inline int rm_cmdline_value(const char *option, char *buffer, int size) {
  return rm_cmdline_value(setup_boot_params.hdr.cmd_line_ptr, option, buffer, size);
}
inline int rm_cmdline_flag(const char *option) {
  return rm_cmdline_flag(setup_boot_params.hdr.cmd_line_ptr, option);
}
