// Host tests of the setup program's command-line lookups and its serial
// console set-up (through the fake port bus).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "setup/cmdline.h"
#include "setup/far.h"
#include "setup/test/fake_bios.h"

namespace {

constexpr u32 kLine = 0x20000;

void set_cmdline(const char *s, u32 at = kLine) {
  fake_bios().reset();
  memcpy(&rm_fake_low_memory[at], s, strlen(s) + 1);
  setup_boot_params.hdr.cmd_line_ptr = at;
}

TEST(SetupCmdline, Values) {
  char buf[8];
  set_cmdline("a=1 edd=skipmbr  edd=off\tquiet");
  EXPECT_EQ(rm_cmdline_value("edd", buf, sizeof buf), 3);  // the last one wins
  EXPECT_STREQ(buf, "off");
  EXPECT_EQ(rm_cmdline_value("x", buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "");
  set_cmdline("console=uart8250,io,0x3f8,115200");
  EXPECT_EQ(rm_cmdline_value("console", buf, sizeof buf), 24);  // full length, value cut
  EXPECT_STREQ(buf, "uart825");
  set_cmdline("edd= xedd=on");
  EXPECT_EQ(rm_cmdline_value("edd", buf, sizeof buf), 0);
  strcpy(buf, "keep");
  EXPECT_EQ(rm_cmdline_value(0, "edd", buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "keep");
}

TEST(SetupCmdline, Flags) {
  set_cmdline("debug");
  EXPECT_EQ(rm_cmdline_flag("debug"), 1);
  set_cmdline("quiet debug");
  EXPECT_EQ(rm_cmdline_flag("debug"), 7);
  set_cmdline("debug=1 nodebug debugx");
  EXPECT_EQ(rm_cmdline_flag("debug"), 0);
  set_cmdline("x\x01" "debug");  // control characters separate words
  EXPECT_EQ(rm_cmdline_flag("debug"), 3);
  EXPECT_EQ(rm_cmdline_flag(0, "debug"), -1);
}

TEST(SetupCmdline, ReadsNoFurtherThanItsSegment) {
  fake_bios().reset();
  // Segment 0x2fff, offset 0xa: offset 0xffff (linear 0x3ffef) is the last
  // byte read, even without a NUL there.
  const u32 at = 0x2fffa, last = 0x2fff0 + 0xffff;
  memset(&rm_fake_low_memory[at], ' ', last - at + 1);
  const char text[] = "quiet=abcdefghij";
  memcpy(&rm_fake_low_memory[last + 1 - strlen(text)], text, strlen(text));
  memset(&rm_fake_low_memory[last + 1], 'z', 16);
  rm_fake_low_memory[at] = 'x';
  char buf[32];
  EXPECT_EQ(rm_cmdline_value(at, "quiet", buf, sizeof buf), 10);
  EXPECT_STREQ(buf, "abcdefghij");
  EXPECT_EQ(rm_cmdline_flag(at, "x"), 1);
  EXPECT_EQ(rm_cmdline_flag(at, "zz"), 0);
}

struct UartCase {
  const char *cmdline;
  u16 port;     // 0: no serial console
  u16 divisor;
};

// The UART writes of rm_uart_program: the divisor is what matters.
u16 programmed_divisor(u16 port) {
  u16 lo = 0, hi = 0;
  for (auto &w : fake_bios().port_writes) {
    if (w.port == port) lo = w.value;
    if (w.port == port + 1) hi = w.value;
  }
  return (u16)(hi << 8 | lo);
}

TEST(SetupSerial, ConsoleFromCommandLine) {
  const UartCase cases[] = {
      {"earlyprintk=serial", 0x3f8, 12},
      {"earlyprintk=serial,ttyS1,115200", 0x2f8, 1},
      {"earlyprintk=ttyS1", 0x2f8, 12},
      {"earlyprintk=ttyS0,57600", 0x3f8, 2},
      {"earlyprintk=serial,0x2e8,57600", 0x2e8, 2},
      {"earlyprintk=serial,0x0,38400", 0x3f8, 12},  // port 0: ttyS0, the rate read at "0x0"
      {"earlyprintk=,ttyS1,19200", 0x2f8, 6},
      {"earlyprintk=serial,ttyS0,0", 0x3f8, 12},
      {"earlyprintk=serial,ttyS0,230400", 0x3f8, 0},  // above the clock: divisor 0
      {"earlyprintk=serial,ttyS0,4294967296", 0x3f8, 0},  // no wrap to a zero rate
      {"earlyprintk=vga", 0, 0},
      {"console=uart8250,io,0x3f8,115200", 0x3f8, 1},
      {"console=uart,io,0x2f8,0", 0x2f8, 12},
      {"console=uart,io,0", 0, 0},
      {"console=ttyS0", 0, 0},
      {"earlyprintk=ttyS1,9600 console=uart,io,0x3f8,115200", 0x2f8, 12},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cmdline);
    set_cmdline(c.cmdline);
    fake_bios().in8 = [](u16) { return (u8)0; };
    rm_serial_console_from_cmdline();
    EXPECT_EQ(rm_serial_port_base, c.port);
    if (!c.port) {
      EXPECT_TRUE(fake_bios().port_writes.empty());
      continue;
    }
    EXPECT_EQ(programmed_divisor(c.port), c.divisor);
  }
}

TEST(SetupSerial, ProgramsTheUartInOrder) {
  fake_bios().reset();
  fake_bios().in8 = [](u16) { return (u8)0x03; };
  rm_uart_program(0x3f8, 9600);
  std::vector<FakeBios::PortWrite> want = {
      {0x3fb, 0x03, false}, {0x3f9, 0, false}, {0x3fa, 0, false}, {0x3fc, 0x03, false},
      {0x3fb, 0x83, false}, {0x3f8, 12, false}, {0x3f9, 0, false}, {0x3fb, 0x03, false},
  };
  EXPECT_EQ(fake_bios().port_writes, want);
  EXPECT_EQ(rm_serial_port_base, 0x3f8u);
}

TEST(SetupSerial, KeepsTheRateTheUartHas) {
  set_cmdline("console=uart,io,0x2f8");
  u8 divisor = 3;
  fake_bios().in8 = [&](u16 port) -> u8 { return port == 0x2f8 ? divisor : 0; };
  rm_serial_console_from_cmdline();
  EXPECT_EQ(programmed_divisor(0x2f8), 3);  // 115200 / 3 = 38400 baud again
  // A latch that reads 0 gives the default rate rather than a division by zero.
  set_cmdline("console=uart,io,0x2f8");
  divisor = 0;
  fake_bios().in8 = [&](u16 port) -> u8 { return port == 0x2f8 ? divisor : 0; };
  rm_serial_console_from_cmdline();
  EXPECT_EQ(programmed_divisor(0x2f8), 12);
}

TEST(SetupSerial, NothingForALineAboveOneMiB) {
  set_cmdline("earlyprintk=serial");
  setup_boot_params.hdr.cmd_line_ptr = 0x100000;
  rm_serial_console_from_cmdline();
  EXPECT_EQ(rm_serial_port_base, 0u);
  EXPECT_TRUE(fake_bios().port_writes.empty());
}

}  // namespace
