// Host tests of the early serial console: which UART the command line
// names, the programming sequence and the divisor.
#include <gtest/gtest.h>

#include "decompressor/console.h"
#include "decompressor/serial.h"
#include "decompressor/test/services_test_util.h"
#include "fakes/ports/fake_ports.h"

namespace {
// The chosen port is a global, so it is cleared before and after each test; otherwise later
// console output would go to a UART of an earlier test.
class Serial : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh_boot_params();
    fake_ports().install();
    fake_ports().add_uart(0x3f8);
    fake_ports().add_uart(0x2f8);
    serial_port_base = 0;
  }
  void TearDown() override { serial_port_base = 0; }
};

TEST_F(Serial, ProgrammingSequence) {
  set_cmdline("earlyprintk=serial");
  serial_console_from_cmdline();
  // The line control register (0x3fb) is read back and written with bit 7 set to open the divisor
  // latch. Only then do 0x3f8 and 0x3f9 take the divisor, 115200 / 9600 = 12; with the latch
  // closed they are the data and interrupt registers. Restoring 0x03 closes it.
  const std::vector<PortAccess> expected = {
      {'w', 8, 0x3fb, 0x03}, {'w', 8, 0x3f9, 0x00}, {'w', 8, 0x3fa, 0x00}, {'w', 8, 0x3fc, 0x03},
      {'r', 8, 0x3fb, 0x03}, {'w', 8, 0x3fb, 0x83}, {'w', 8, 0x3f8, 12},   {'w', 8, 0x3f9, 0},
      {'w', 8, 0x3fb, 0x03},
  };
  EXPECT_EQ(fake_ports().log, expected);
  EXPECT_EQ(serial_port_base, 0x3f8u);
}

struct Case {
  const char *line;
  u32 base;      // 0: no serial console
  u16 divisor;   // what the UART holds afterwards
  u16 preset;    // divisor the firmware left in both UARTs
};

TEST_F(Serial, CommandLineForms) {
  // A serial port named by earlyprintk takes precedence over console=uart, which is used when
  // earlyprintk names none. The divisor is 115200 / speed, so 38400 gives 3. 4294967296 is 2^32
  // and becomes 0 in 32 bits; the uart form then keeps the preset divisor 6, the ttyS form takes
  // 12.
  const Case cases[] = {
      {"earlyprintk=serial", 0x3f8, 12, 0},
      {"earlyprintk=serial,0x2f8,115200", 0x2f8, 1, 0},
      {"earlyprintk=serial,ttyS1,38400", 0x2f8, 3, 0},
      {"earlyprintk=ttyS0,115200", 0x3f8, 1, 0},
      {"earlyprintk=ttyS2", 0x3f8, 12, 0},
      {"earlyprintk=ttyS1", 0x2f8, 12, 0},
      {"earlyprintk=serial,0x0", 0x3f8, 12, 0},
      {"earlyprintk=vga", 0, 0, 0},
      {"earlyprintk=vga console=uart,io,0x2f8,57600", 0x2f8, 2, 0},
      {"earlyprintk=serial,0x3f8 console=uart,io,0x2f8,57600", 0x3f8, 12, 0},
      {"console=uart8250,io,0x3f8,115200", 0x3f8, 1, 0},
      {"console=ttyS0,115200", 0, 0, 0},
      {"console=uart,io,0x2f8", 0x2f8, 1, 1},    // keeps the firmware's speed
      {"console=uart,io,0x2f8", 0x2f8, 12, 0},   // a latch of 0 means 9600
      {"console=uart,io,0", 0, 0, 0},
      // A speed of 0 and speeds that truncate to 0 never reach the division.
      {"console=uart8250,io,0x3f8,0", 0x3f8, 12, 0},
      {"earlyprintk=ttyS0,0", 0x3f8, 12, 0},
      {"earlyprintk=ttyS0,4294967296", 0x3f8, 12, 0},
      {"console=uart,io,0x3f8,4294967296", 0x3f8, 6, 6},
  };
  for (const auto &c : cases) {
    // Repeated by hand for each line, since the checks need an empty port log and UARTs that no
    // earlier case has programmed.
    SetUp();
    set_cmdline(c.line);
    for (u16 base : {0x3f8, 0x2f8}) {
      fake_ports().uarts[base].dll = (u8)c.preset;
      fake_ports().uarts[base].dlm = (u8)(c.preset >> 8);
    }
    serial_console_from_cmdline();
    EXPECT_EQ(serial_port_base, c.base) << c.line;
    if (!c.base) {
      // Without a serial console not a single port may be touched, and there is no UART to inspect
      // afterwards.
      EXPECT_TRUE(fake_ports().log.empty()) << c.line;
      continue;
    }
    const FakeUart &u = fake_ports().uarts[(u16)c.base];
    EXPECT_EQ(u.divisor(), c.divisor) << c.line;
    EXPECT_EQ(u.regs[3], 0x03) << c.line;  // 8N1, latch closed
    EXPECT_EQ(u.regs[2], 0x00) << c.line;  // FIFOs off
    EXPECT_EQ(u.regs[4], 0x03) << c.line;
    u16 other = c.base == 0x3f8 ? 0x2f8 : 0x3f8;
    // Programming would have left 0x03 in this register, so 0 shows that the other UART was left
    // alone.
    EXPECT_EQ(fake_ports().uarts[other].regs[3], 0) << c.line << ": second UART touched";
  }
}

// Runs the whole path from the command line through the chosen port to the console. The newline is
// sent as carriage return plus newline.
TEST_F(Serial, ConsoleOutputReachesUart) {
  set_cmdline("earlyprintk=ttyS1,115200");
  serial_console_from_cmdline();
  console_write("ok\n");
  EXPECT_EQ(fake_ports().uarts[0x2f8].sent, "ok\r\n");
}

// A speed of 0 is replaced by 9600 before the division, which gives 115200 / 9600 = 12.
TEST_F(Serial, ZeroBaudMeansDefault) {
  uart_program(0x3f8, 0);
  EXPECT_EQ(fake_ports().uarts[0x3f8].divisor(), 12);
}
}  // namespace
