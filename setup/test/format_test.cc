// Host tests of the setup program's formatter and console output.
#include <gtest/gtest.h>

#include <string>

#include "setup/far.h"
#include "setup/test/fake_bios.h"

namespace {

// Pins down the setup code's printf-like formatter, its console output and its string helpers by
// exact text and values. Formatter cases go through fmt(), which also checks that the returned
// length matches the string, and whose results must fit 256 bytes with the terminator. Console
// cases share the one FakeBios and start with reset(), since screen text, port log and serial base
// would otherwise carry over.
template <typename... A>
std::string fmt(const char *f, A... args) {
  char buf[256];
  int n = rm_format_into(buf, f, args...);
  EXPECT_EQ((size_t)n, strlen(buf));
  return buf;
}

TEST(SetupFormat, Conversions) {
  EXPECT_EQ(fmt("[%5s]", "ab"), "[   ab]");
  EXPECT_EQ(fmt("[%-5s]", "ab"), "[ab   ]");
  EXPECT_EQ(fmt("[%.1s]", "ab"), "[a]");
  EXPECT_EQ(fmt("[%-4d]", 7), "[7   ]");
  EXPECT_EQ(fmt("%#x", 255), "0xff");
  EXPECT_EQ(fmt("%#X", 255), "0XFF");
  EXPECT_EQ(fmt("%p", (void *)0x1234), "00001234");
  EXPECT_EQ(fmt("%+d", 5), "+5");
  EXPECT_EQ(fmt("% d", 5), " 5");
  // 0x18000 cut to 16 bits is 0x8000: -32768 when signed, 32768 when unsigned.
  EXPECT_EQ(fmt("%hd", 0x18000), "-32768");
  EXPECT_EQ(fmt("%hu", 0x18000), "32768");
  EXPECT_EQ(fmt("%#o", 8), "010");
  EXPECT_EQ(fmt("%d", -42), "-42");
  EXPECT_EQ(fmt("%u", 0xffffffffu), "4294967295");
  EXPECT_EQ(fmt("%05d", -3), "-0003");
  // The - flag beats 0, since zeros padded on the right would change the number.
  EXPECT_EQ(fmt("%-05d|", 3), "3    |");
  EXPECT_EQ(fmt("%.3d", 7), "007");
  EXPECT_EQ(fmt("%*d|%-*d|", 3, 1, 3, 2), "  1|2  |");
  // A negative * width means left alignment in a field of its absolute value.
  EXPECT_EQ(fmt("%*d|", -3, 1), "1  |");
  EXPECT_EQ(fmt("[%3c]", 'z'), "[  z]");
  EXPECT_EQ(fmt("%03X %4dx%-7s", 0xf00, 80, "25"), "F00   80x25     ");
  EXPECT_EQ(fmt("100%%"), "100%");
  EXPECT_EQ(fmt("%y"), "%y");
  EXPECT_EQ(fmt("end%"), "end%");
  int count = 0;
  EXPECT_EQ(fmt("abc%n", &count), "abc");
  EXPECT_EQ(count, 3);
}

TEST(SetupFormat, PrintIsBoundedAndLineFeedsBecomeCrLf) {
  fake_bios().reset();
  std::string long_text(300, 'x');
  int n = rm_print("%s\n", long_text.c_str());
  // The print buffer is small so that it fits the stack reserve: longer
  // output is cut, never written past the buffer.
  EXPECT_EQ(n, 127);
  // The x's alone use up all 127 places, so the newline is cut off and no CR LF appears.
  EXPECT_EQ(fake_bios().screen, std::string(127, 'x'));
  fake_bios().screen.clear();
  rm_print("a\nb");
  EXPECT_EQ(fake_bios().screen, "a\r\nb");
  EXPECT_TRUE(fake_bios().port_writes.empty());  // no serial console: no port touched
}

TEST(SetupFormat, SerialMirrorWaitsForTheTransmitter) {
  fake_bios().reset();
  rm_serial_port_base = 0x2f8;
  int polls = 0;
  fake_bios().in8 = [&](u16 port) -> u8 {
    EXPECT_EQ(port, 0x2fd);
    // Ready on every third poll, so CR and LF cost 3 polls each, 6 in all.
    return ++polls % 3 ? 0 : 0x20;
  };
  rm_put_char('\n');
  EXPECT_EQ(fake_bios().screen, "\r\n");
  std::vector<FakeBios::PortWrite> want = {{0x2f8, '\r', false}, {0x2f8, '\n', false}};
  EXPECT_EQ(fake_bios().port_writes, want);
  EXPECT_EQ(polls, 6);
  // A transmitter that never empties costs 0xffff polls, then the byte goes anyway.
  polls = 0;
  fake_bios().in8 = [&](u16) -> u8 { return ++polls, 0; };
  rm_put_char('x');
  EXPECT_EQ(polls, 0xffff);
  EXPECT_EQ(fake_bios().port_writes.back().value, 'x');
}

TEST(SetupFormat, RegsResetPresetsCarryAndSegments) {
  fake_bios().reset();
  rm_fake_fs = 0x1234;
  bios_regs r;
  // Junk in each byte makes a field that the reset fails to set show up below.
  memset(&r, 0x5a, sizeof r);
  bios_regs_reset(&r);
  EXPECT_EQ(r.eflags, FLAGS_CF);
  EXPECT_EQ(r.ds, 0x1000);
  EXPECT_EQ(r.es, 0x1000);
  EXPECT_EQ(r.fs, 0x1234);
  EXPECT_EQ(r.eax | r.ebx | r.ecx | r.edx | r.esi | r.edi | r.ebp, 0u);
  r.eax = 0x11223344;
  EXPECT_EQ(r.ax, 0x3344);
  EXPECT_EQ(r.al, 0x44);
  EXPECT_EQ(r.ah, 0x33);
}

TEST(SetupString, Strtoull) {
  const char *e;
  EXPECT_EQ(rm_strtoull("0x1f,", &e, 0), 0x1fu);
  EXPECT_EQ(*e, ',');
  EXPECT_EQ(rm_strtoull("017", nullptr, 0), 017u);
  EXPECT_EQ(rm_strtoull("0xg", &e, 0), 0u);  // a leading 0: octal, stops at x
  EXPECT_EQ(*e, 'x');
  EXPECT_EQ(rm_strtoull("0X2E8", nullptr, 16), 0x2e8u);
  EXPECT_EQ(rm_strtoull("115200", nullptr, 0), 115200u);
  EXPECT_EQ(rm_strtoull("18446744073709551615", nullptr, 10), ~0ull);
  // The strings differ only in the sixth character, beyond the limit of 5.
  EXPECT_EQ(rm_strncmp("serial", "seriaX", 5), 0);
  EXPECT_EQ(rm_strncmp("ab", "b", 2), -1);
  EXPECT_EQ(rm_strcmp("b", "a"), 1);
  // Holds only if characters compare as unsigned: signed, 0xff would be -1 and the result -98.
  EXPECT_EQ(rm_strcmp("\xff", "a"), 0xff - 'a');
}

}  // namespace
