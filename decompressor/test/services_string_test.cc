// Host tests of the string and memory routines, the overlap-warning memcpy
// included (its warning is read back from a fake UART).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "decompressor/console.h"
#include "decompressor/string.h"
#include "decompressor/test/services_test_util.h"
#include "fakes/ports/fake_ports.h"

namespace {
// Checks results against literal strings, with overlapping buffers chosen so that a copy in the
// wrong direction would show. The Memcpy fixture routes console output to a fake UART, so its
// tests can tell a silent copy from one that warned. The remaining routines need no fixture.
const char WARNING[] = "\r\n\r\nAvoiding potentially unsafe overlapping memcpy()!\r\n\r\n";

class Memcpy : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh_boot_params();
    fake_ports().install();
    fake_ports().add_uart(0x3f8);
    serial_port_base = 0x3f8;
  }
  // Unhooks the console, so later tests in the same program do not print to this UART.
  void TearDown() override { serial_port_base = 0; }
  std::string console() { return fake_ports().uarts[0x3f8].sent; }
};

TEST_F(Memcpy, OverlapFromAboveWarnsAndMoves) {
  char buf[] = "abcdefgh";
  // A plain forward copy would reread bytes it had just written and give "aaaaafgh".
  EXPECT_EQ(boot_memcpy(buf + 1, buf, 4), buf + 1);
  EXPECT_STREQ(buf, "aabcdfgh");
  EXPECT_EQ(console(), WARNING);
}

TEST_F(Memcpy, OverlapFromBelowCopiesForwardsSilently) {
  char buf[] = "abcdefghijklmnopqrstu";
  // The destination lies below the source, so a forward copy reads each byte before overwriting
  // it. The final u stays because only 20 bytes move.
  EXPECT_EQ(boot_memcpy(buf, buf + 1, 20), buf);
  EXPECT_STREQ(buf, "bcdefghijklmnopqrstuu");
  EXPECT_EQ(console(), "");
}

TEST_F(Memcpy, DisjointAndEmpty) {
  char src[] = "0123456789abcdefXYZ", dst[20] = {};
  boot_memcpy(dst, src, sizeof src);
  EXPECT_STREQ(dst, src);
  // The addresses are one byte apart, but a zero length overlaps nothing and must not warn.
  boot_memcpy(src + 1, src, 0);
  EXPECT_EQ(console(), "");
}

TEST(StringRoutines, Memmove) {
  char buf[] = "abcdefgh";
  // Moving up needs a backward copy and moving down a forward one; the second call works on the
  // first one's result.
  boot_memmove(buf + 2, buf, 5);
  EXPECT_STREQ(buf, "ababcdeh");
  boot_memmove(buf, buf + 2, 5);
  EXPECT_STREQ(buf, "abcdedeh");
}

TEST(StringRoutines, MemcmpIsEquality) {
  EXPECT_EQ(boot_memcmp("abc", "abc", 3), 0);
  EXPECT_EQ(boot_memcmp("abd", "abc", 3), 1);
  // Smaller and larger both give 1, so callers cannot use the result for ordering.
  EXPECT_EQ(boot_memcmp("abb", "abc", 3), 1);
  EXPECT_EQ(boot_memcmp("x", "y", 0), 0);
}

TEST(StringRoutines, Strings) {
  char buf[8];
  EXPECT_EQ(boot_memset(buf, 'z', 7), buf);
  buf[7] = 0;
  EXPECT_STREQ(buf, "zzzzzzz");
  EXPECT_EQ(boot_strlen(""), 0u);
  EXPECT_EQ(boot_strnlen("abcdef", 3), 3u);
  EXPECT_EQ(boot_strnlen("ab", 3), 2u);
  EXPECT_LT(boot_strcmp("abc", "abd"), 0);
  EXPECT_GT(boot_strcmp("b", "abc"), 0);
  // As a signed char 0xe0 would be -32 and sort below 'a'; unsigned it is 224.
  EXPECT_GT(boot_strcmp("\xe0", "a"), 0);  // bytes compare unsigned
  EXPECT_EQ(boot_strcmp("same", "same"), 0);
  EXPECT_EQ(boot_strncmp("mem=1G", "mem=2G", 4), 0);
  // The terminator of "mem" meets the second 'm' of "memmap", so the strings differ before the
  // limit of 6.
  EXPECT_NE(boot_strncmp("mem", "memmap", 6), 0);
  const char s[] = "a=b=c";
  EXPECT_EQ(boot_strchr(s, '='), s + 1);
  // The terminator counts as part of the string, so searching for 0 finds the end.
  EXPECT_EQ(boot_strchr(s, 0), s + 5);
  EXPECT_EQ(boot_strchr(s, 'x'), nullptr);
  const char h[] = "memmap=1G$2G";
  EXPECT_EQ(boot_strstr(h, "1G"), h + 7);
  EXPECT_EQ(boot_strstr(h, ""), h);
  EXPECT_EQ(boot_strstr(h, "4G"), nullptr);
}
}  // namespace
