// Early serial console of the decompressor: the UART named by "earlyprintk"
// or "console" on the command line. Long mode, port I/O through the hooks.
#pragma once

#include <boot/types.h>

// I/O bases of ttyS0 and ttyS1.
extern const u32 serial_port_table[2];

// Programs 8N1, no interrupts, FIFOs off, DTR/RTS, divisor 115200 / baud,
// and makes `port` the serial console. A baud of 0 or below means 9600.
void uart_program(int port, int baud);
// Reads "earlyprintk", then "console", and programs the UART at most once.
void serial_console_from_cmdline();
