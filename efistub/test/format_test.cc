// The bounded formatter: conversions, flags, truncation and UTF-16 strings,
// and agreement with the host's vsnprintf where the two define the same
// output.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "efistub/format_text.h"

namespace {

// Compares the formatter's output with literal expectations and, for the conversions both define
// alike, with the host's snprintf. The fmt helper formats into a 512-byte buffer and also checks
// that the returned length equals that of the text, so it suits output that fits and holds no NUL.
// Tests of truncation and of formats that stop early call format_into_buffer directly, because
// there the buffer contents and the returned length are checked separately. The random tests use
// fixed seeds, so a failing conversion comes up again on the next run.
template <typename... A>
std::string fmt(const char *f, A... a) {
  char buf[512];
  int n = format_into_buffer(buf, sizeof buf, f, a...);
  EXPECT_EQ(n, (int)std::string(buf).size()) << f;
  return buf;
}

TEST(FormatText, EdgeCasesOfTheConversions) {
  // Two and three bytes long in UTF-8, so a precision of 2 keeps the first character and drops the
  // second.
  const u16 e_acute_euro[] = {0x00e9, 0x20ac, 0};
  // A low surrogate with no high one before it comes out as U+FFFD, the bytes EF BF BD.
  const u16 lone_low[] = {0xdc00, 0};
  // The initialisers already run the formatter, so the length check in fmt covers all rows before
  // the loop compares the texts. Some rows rest on narrowing: 0x12345 with %hu keeps 0x2345, which
  // is 9029. A negative '*' width means left-justified, and a negative '*' precision counts as
  // none.
  struct Case {
    std::string got, want;
  } cases[] = {
      {fmt("%5d", 42), "   42"},
      {fmt("%-5d|", 42), "42   |"},
      {fmt("%05d", -42), "-0042"},
      {fmt("%+d", 5), "+5"},
      {fmt("% d", 5), " 5"},
      {fmt("%#o", 8), "010"},
      {fmt("%#x", 255), "0xff"},
      {fmt("%#x", 0), "0x0"},
      {fmt("%#X", 255), "0XFF"},
      {fmt("[%.0d]", 0), "[]"},
      {fmt("%d", 0), "0"},
      {fmt("%p", (void *)0x1234), "0000000000001234"},
      {fmt("%s", (const char *)nullptr), "(null)"},
      {fmt("[%.3s]", (const char *)nullptr), "[]"},
      {fmt("[%.3ls]", (const u16 *)nullptr), "[]"},
      {fmt("%llu", ~0ull), "18446744073709551615"},
      {fmt("%llo", ~0ull), "1777777777777777777777"},
      {fmt("%llx", ~0ull), "ffffffffffffffff"},
      {fmt("%hhd", 0x1ff), "-1"},
      {fmt("%hu", 0x12345), "9029"},
      {fmt("%.2ls", e_acute_euro), "\xc3\xa9"},
      {fmt("%ls", e_acute_euro), "\xc3\xa9\xe2\x82\xac"},
      {fmt("%ls", lone_low), "\xef\xbf\xbd"},
      {fmt("%lc", 0x41), "A"},
      {fmt("%c", 0x141), "A"},
      {fmt("%%|%5s|%-5c|", "ab", 'z'), "%|   ab|z    |"},
      {fmt("%*d|%-*d|%*d", 4, 7, 3, 8, -3, 9), "   7|8  |9  "},
      {fmt("%.*d|%.*d", 3, 7, -1, 8), "007|8"},
      {fmt("%lld %li", (long long)-9223372036854775807LL - 1, -1L), "-9223372036854775808 -1"},
      {fmt("%#08x|%#.0x|%#5o", 255u, 0u, 0u), "0x0000ff||    0"},
      {fmt("%+u % x", 5u, 10u), "5 a"},
      {fmt("%#p", (void *)0xab), "0x00000000000000ab"},
      {fmt("%05s|%+c", "x", 'y'), "    x|y"},
  };
  for (const auto &c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatText, UnknownConversionEndsTheOutput) {
  char buf[64];
  // The 'z' is not a known length or conversion, so the output stops before the '%' and the "cd"
  // after it is lost as well.
  EXPECT_EQ(format_into_buffer(buf, sizeof buf, "ab%zucd", (size_t)5), 2);
  EXPECT_STREQ(buf, "ab");
  // The format ends inside the conversion; the argument is not printed.
  EXPECT_EQ(format_into_buffer(buf, sizeof buf, "x%5", 1), 1);
  EXPECT_STREQ(buf, "x");
  // A '%' after a flag is not taken as the literal "%%" form.
  EXPECT_EQ(format_into_buffer(buf, sizeof buf, "y%-%"), 1);
  EXPECT_STREQ(buf, "y");
}

TEST(FormatText, BufferBoundsAndTheReturnedLength) {
  char buf[8];
  // The filler shows which bytes the formatter left alone.
  std::memset(buf, 'Q', sizeof buf);
  EXPECT_EQ(format_into_buffer(buf, 0, "abcdefgh"), 8);
  EXPECT_EQ(buf[0], 'Q');
  // Size 5 leaves room for four characters and the NUL in buf[0] to buf[4], so buf[5] must keep
  // its filler, while the result still counts all eight.
  EXPECT_EQ(format_into_buffer(buf, 5, "abcdefgh"), 8);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(buf[5], 'Q');
  EXPECT_EQ(format_into_buffer(buf, 1, "%d", 12345), 5);
  EXPECT_EQ(buf[0], 0);
  // A UTF-8 sequence that does not fit before the NUL leaves a 0, never a part.
  const u16 euro[] = {'a', 0x20ac, 'b', 0};
  std::memset(buf, 'Q', sizeof buf);
  // Size 4 leaves three bytes before the NUL; after 'a' two remain and the euro sign needs three.
  // The full length is 1 + 3 + 1 = 5 in both calls.
  EXPECT_EQ(format_into_buffer(buf, 4, "%ls", euro), 5);
  EXPECT_EQ(buf[0], 'a');
  EXPECT_EQ(buf[1], 0);
  EXPECT_EQ(format_into_buffer(buf, 5, "%ls", euro), 5);
  EXPECT_STREQ(buf, "a\xe2\x82\xac");
}

TEST(FormatText, Utf16PrecisionCountsWholeCharacters) {
  const u16 pair[] = {'x', 0xd83d, 0xde00, 'y', 0};  // U+1F600
  const u16 lone_high[] = {'x', 0xd800, 'y', 0};
  EXPECT_EQ(fmt("%ls", pair), "x\xf0\x9f\x98\x80y");
  EXPECT_EQ(fmt("[%.4ls]", pair), "[x]");  // the pair needs 4 bytes after x
  // The precision counts UTF-8 bytes: 1 for x and 4 for the surrogate pair fill it exactly, so y
  // is left out.
  EXPECT_EQ(fmt("[%.5ls]", pair), "[x\xf0\x9f\x98\x80]");
  EXPECT_EQ(fmt("[%.4ls]", lone_high), "[x]");  // a high surrogate ending at the limit is not taken
  // The unpaired surrogate becomes the three-byte U+FFFD, and 1 + 3 + 1 bytes just fit the
  // precision of 5.
  EXPECT_EQ(fmt("[%.5ls]", lone_high), "[x\xef\xbf\xbd" "y]");
  EXPECT_EQ(fmt("[%6ls]", pair + 3), "[     y]");
}

TEST(FormatText, FourDigitHelpers) {
  // The helpers write four digits and no terminator, so the strings below are built with an
  // explicit length.
  char b[8] = {};
  emit_four_digits(b + 4, 42);
  EXPECT_EQ(std::string(b, 4), "0042");
  // The remainder is 955, which must keep its leading zero to fill the group of four.
  EXPECT_EQ(emit_low_four_digits(b + 4, 1125520955), 112552u);
  EXPECT_EQ(std::string(b, 4), "0955");
}

TEST(FormatText, DecimalDigitsWithoutDivisionMatchTheHost) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; i++) {
    // The random shift spreads the values over short and long digit counts; unshifted 64-bit
    // values would nearly all have 19 or 20 digits.
    u64 v = rng() >> (rng() % 64);
    char want[32];
    std::snprintf(want, sizeof want, "%llu", (unsigned long long)v);
    ASSERT_EQ(fmt("%llu", v), want);
  }
  // The neighbours of a power of ten sit where the digit count changes, as in 9999, 10000 and
  // 10001, which is where a wrong carry between four-digit groups would show.
  for (u64 p = 1; p && p <= 10000000000000000000ull; p *= 10)
    for (u64 v : {p - 1, p, p + 1}) {
      char want[32];
      std::snprintf(want, sizeof want, "%llu", (unsigned long long)v);
      ASSERT_EQ(fmt("%llu", v), want);
    }
}

// Random conversions from the subset on which this formatter and C's
// agree: every flag, width and precision with d i u o x X, and '-' with c s.
// ('#' with x of 0 differs by design: here it prints "0x0".)
TEST(FormatText, AgreesWithTheHostOnTheCommonSubset) {
  std::mt19937_64 rng(11);
  const char convs[] = "diuoxXcs";
  const char *strings[] = {"", "a", "boot", "decompressor"};
  for (int i = 0; i < 30000; i++) {
    // Modulo 8 picks one of the eight letters and leaves out the terminating NUL.
    char conv = convs[rng() % 8];
    std::string conversion = "<%";
    bool numeric = conv != 'c' && conv != 's';
    // For c and s just '-' is kept, since C leaves '#' and '0' undefined with them.
    for (char f : std::string("-+ #0"))
      if (rng() % 3 == 0 && (numeric || f == '-')) conversion += f;
    if (rng() % 2) conversion += std::to_string(rng() % 24);
    // A precision with c is undefined in C, so it is not generated.
    if (rng() % 2 && conv != 'c') conversion += "." + std::to_string(rng() % 24);
    int length = rng() % 4;  // none, h, hh, ll
    if (numeric) conversion += length == 1 ? "h" : length == 2 ? "hh" : length == 3 ? "ll" : "";
    conversion += conv;
    conversion += ">";
    char want[128], got[128];
    int nwant, ngot;
    if (conv == 's') {
      const char *s = strings[rng() % 4];
      nwant = std::snprintf(want, sizeof want, conversion.c_str(), s);
      ngot = format_into_buffer(got, sizeof got, conversion.c_str(), s);
    } else if (conv == 'c') {
      int c = 'A' + (int)(rng() % 26);
      nwant = std::snprintf(want, sizeof want, conversion.c_str(), c);
      ngot = format_into_buffer(got, sizeof got, conversion.c_str(), c);
    } else {
      u64 v = rng() >> (rng() % 64);
      // Forces extra zeros, the value for which precision 0 and the '#' flag have special rules.
      if (rng() % 8 == 0) v = 0;
      if ((conv == 'x' || conv == 'X') && conversion.find('#') != std::string::npos && v == 0) v = 1;
      if (length == 3) {
        nwant = std::snprintf(want, sizeof want, conversion.c_str(), (unsigned long long)v);
        ngot = format_into_buffer(got, sizeof got, conversion.c_str(), (unsigned long long)v);
      } else {
        // Narrow lengths: a zero that survives the cast is kept out, as above.
        unsigned w = (unsigned)v;
        // The test looks at the narrowed value: 0x10000 with h is printed as 0, where the host
        // omits the prefix and this formatter writes it.
        if ((conv == 'x' || conv == 'X') && conversion.find('#') != std::string::npos &&
            (length == 1 ? (u16)w == 0 : length == 2 ? (u8)w == 0 : w == 0))
          w = 1;
        nwant = std::snprintf(want, sizeof want, conversion.c_str(), w);
        ngot = format_into_buffer(got, sizeof got, conversion.c_str(), w);
      }
    }
    // The text is compared before the length, so a failure shows the two strings along with the
    // conversion.
    ASSERT_EQ(std::string(got), std::string(want)) << conversion;
    ASSERT_EQ(ngot, nwant) << conversion;
  }
}

}  // namespace
