// Host tests of the command-line lookups and the parsing library.
#include <gtest/gtest.h>

#include "decompressor/cmdline.h"
#include "decompressor/test/services_test_util.h"

namespace {
// `size` is the buffer size handed to the lookup, `result` the full length of the value even if
// the buffer cuts it, and `value` the text left in the buffer.
struct ValueCase {
  const char *line, *option;
  int size, result;
  const char *value;
};

class CmdlineLookup : public ::testing::Test {
 protected:
  void SetUp() override { fresh_boot_params(); }
};

TEST_F(CmdlineLookup, Values) {
  // The last occurrence of an option wins, and a word without '=' does not count as one. With size
  // 3, "offx" is stored as "of" plus the terminator while the result stays 4. A missing option
  // gives -1 and empties the buffer, whereas "acpi=" gives 0.
  const ValueCase cases[] = {
      {"console=ttyS0 console=uart,io,0x3f8", "console", 64, 13, "uart,io,0x3f8"},
      {"acpi=offx", "acpi", 10, 4, "offx"},
      {"acpi=offx", "acpi", 3, 4, "of"},
      {"foo acpi", "acpi", 10, -1, ""},
      {"xacpi=1 acpi2=1", "acpi", 10, -1, ""},
      {"acpi=1 acpi", "acpi", 10, 1, "1"},
      {"acpi=", "acpi", 10, 0, ""},
      {"quiet\tacpi=on\nfoo", "acpi", 10, 2, "on"},
  };
  for (const auto &c : cases) {
    fresh_boot_params();
    set_cmdline(c.line);
    char buf[64];
    // The filler ensures that an empty string in the buffer was written by the lookup and was not
    // there before.
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(cmdline_lookup_value(c.option, buf, c.size), c.result) << c.line;
    EXPECT_STREQ(buf, c.value) << c.line;
  }
}

// With size 0 there is no room even for the terminator, so the buffer keeps its text; the length
// is still reported.
TEST_F(CmdlineLookup, SizeZeroWritesNothing) {
  set_cmdline("acpi=offx");
  char buf[4] = "old";
  EXPECT_EQ(cmdline_lookup_value("acpi", buf, 0), 4);
  EXPECT_STREQ(buf, "old");
}

TEST_F(CmdlineLookup, Flags) {
  // Positions count from 1: in "quiet nokaslr" the word starts at index 6, which gives 7. The
  // whole word must match, so "nokaslrx" and "nokaslr=0" are passed over, and 0 means not found.
  const std::pair<const char *, int> cases[] = {
      {"quiet nokaslr", 7}, {"nokaslr", 1},     {"nokaslrx nokaslr", 10},
      {"nokaslr=0", 0},     {"nokasl nokaslr", 8}, {"a\tnokaslr\n", 3},
  };
  for (auto [line, pos] : cases) {
    fresh_boot_params();
    set_cmdline(line);
    EXPECT_EQ(cmdline_lookup_flag("nokaslr"), pos) << line;
  }
}

// Without a command line both lookups return -1. The buffer stays untouched here, unlike for an
// option that is missing from an existing line.
TEST_F(CmdlineLookup, NoCommandLine) {
  char buf[4] = "old";
  EXPECT_EQ(cmdline_lookup_value("acpi", buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "old");
  EXPECT_EQ(cmdline_lookup_flag("nokaslr"), -1);
}

// The address needs more than 32 bits; its low half alone would point to 0x2000. The flag lookup
// compares whole words, so text containing '=' can be searched for as well.
TEST_F(CmdlineLookup, LineAbove4GiB) {
  set_cmdline("mem_encrypt=on", 0x100002000ull);
  EXPECT_EQ(cmdline_lookup_flag("mem_encrypt=on"), 1);
}

// A line without NUL starting at an address ending in 8: exactly 65528
// bytes are readable (the fake aborts on any byte beyond).
TEST_F(CmdlineLookup, ScanStopsAtWindow) {
  constexpr u64 at = 0x100008;
  constexpr size_t window = 0x10000 - 8;
  std::string line(window, 'x');
  // The blank sits at index 65509 and the word at index 65510, hence position 65511.
  line.replace(65509, 9, " nokaslr ");
  // The value takes up the last two readable bytes, so the end of the window has to end it in
  // place of a blank or NUL.
  line.replace(window - 8, 8, " acpi=zz");
  u8 *p = fake_cpu().map_phys(at, window);
  std::memcpy(p, line.data(), window);
  active_boot_params->hdr.cmd_line_ptr = (u32)at;
  EXPECT_EQ(cmdline_lookup_flag("nokaslr"), 65511);
  char buf[8];
  EXPECT_EQ(cmdline_lookup_value("acpi", buf, sizeof buf), 2);
  EXPECT_STREQ(buf, "zz");
}

TEST_F(CmdlineLookup, WordPastWindowIsNeverFound) {
  constexpr u64 at = 0x200008;
  std::string line(70000, 'x');
  // The blank is the last byte inside the 65528-byte window and the word begins just after it. All
  // 70000 bytes are mapped, so it is the lookup's own limit that is tested, and the result is 0
  // (not found), not -1.
  line.replace(65527, 9, " nokaslr ");  // the word starts at position 65529
  u8 *p = fake_cpu().map_phys(at, line.size());
  std::memcpy(p, line.data(), line.size());
  active_boot_params->hdr.cmd_line_ptr = (u32)at;
  EXPECT_EQ(cmdline_lookup_flag("nokaslr"), 0);
}

struct SplitCase {
  const char *in, *param, *value, *rest;
};

TEST(CmdlineParse, SplitNext) {
  // Only the first '=' splits, and one at the very start does not. A null `value` means that there
  // was no '='. In the fourth case the closing quote is not at the end of the word and so remains
  // part of the name.
  const SplitCase cases[] = {
      {"efi=debug quiet", "efi", "debug", "quiet"},
      {"\"a b\" d", "a b", nullptr, "d"},
      {"video=\"efifb:auto\" x", "video", "efifb:auto", "x"},
      {"\"a b\"=c", "a b\"", "c", ""},
      {"=x y", "=x", nullptr, "y"},
      {"a=b=c", "a", "b=c", ""},
      {"nokaslr   \t  x", "nokaslr", nullptr, "x"},
  };
  for (const auto &c : cases) {
    // The split writes terminators into its input, so it gets a writable copy. The returned
    // pointers lead into that copy, which must outlive the checks.
    std::string buf = c.in;
    char *param, *value;
    char *next = cmdline_split_next(buf.data(), &param, &value);
    EXPECT_STREQ(param, c.param) << c.in;
    if (c.value)
      EXPECT_STREQ(value, c.value) << c.in;
    else
      EXPECT_EQ(value, nullptr) << c.in;
    EXPECT_STREQ(next, c.rest) << c.in;
  }
}

TEST(CmdlineParse, SizeSuffix) {
  // The last number counts the characters used, suffix included. In "0x1e" the e is a hexadecimal
  // digit, giving 30, while in "1e" it is the suffix for 2^60. An unknown letter is left unread,
  // as in "4x".
  const std::tuple<const char *, u64, int> cases[] = {
      {"512M", 512ull << 20, 4}, {"1G#2G", 1ull << 30, 2}, {"abc", 0, 0},
      {"4x", 4, 1},              {"0x1e", 30, 4},          {"1e", 1ull << 60, 2},
      {"3k", 3072, 2},           {"2T", 2ull << 40, 2},
  };
  for (auto [s, v, used] : cases) {
    const char *end;
    EXPECT_EQ(parse_size_suffix(s, &end), v) << s;
    EXPECT_EQ(end - s, used) << s;
  }
}

// Items between commas must match in full and in the same case; a shared prefix is not enough in
// either direction.
TEST(CmdlineParse, OptlistContains) {
  EXPECT_TRUE(optlist_contains("nochunk,debug", "debug"));
  EXPECT_TRUE(optlist_contains("nochunk,debug", "nochunk"));
  EXPECT_FALSE(optlist_contains("nochunkx", "nochunk"));
  EXPECT_FALSE(optlist_contains("debug", "debu"));
  EXPECT_FALSE(optlist_contains("", "debug"));
  EXPECT_FALSE(optlist_contains("Debug", "debug"));
}

TEST(CmdlineParse, Strtoull) {
  // Base 0 picks the base from the prefix: "010" is octal 8. For "0x" without digits only the zero
  // is used and the end points to the x. Signs and leading blanks are not skipped, so nothing is
  // used.
  const std::tuple<const char *, unsigned, u64, int> cases[] = {
      {"0x10", 0, 16, 4}, {"010", 0, 8, 3},  {"0x", 0, 0, 1},   {"0x1f", 16, 31, 4},
      {"1f", 16, 31, 2},  {"129z", 10, 129, 3}, {"-1", 0, 0, 0}, {" 1", 0, 0, 0},
  };
  for (auto [s, base, v, used] : cases) {
    const char *end;
    EXPECT_EQ(boot_strtoull(s, &end, base), v) << s;
    EXPECT_EQ(end - s, used) << s;
  }
  // The text is 2^64 + 1, which leaves 1 modulo 2^64. A null end pointer is accepted.
  EXPECT_EQ(boot_strtoull("18446744073709551617", nullptr, 10), 1u);  // wraps
}

TEST(CmdlineParse, StrictNumbers) {
  // -22 stands for malformed text and -34 for a value above 64 bits. One final newline is
  // tolerated, but not a blank before it; a leading plus is accepted.
  const std::tuple<const char *, unsigned, int, u64> cases[] = {
      {"0x7f000", 16, 0, 520192},
      {"7f000", 16, 0, 520192},
      {"0x", 16, -22, 0},
      {"+10", 16, 0, 16},
      {"10 \n", 16, -22, 0},
      {"10\n", 16, 0, 16},
      {"fffffffffffffffff", 16, -34, 0},
      {"ffffffffffffffff", 16, 0, ~0ull},
      {"g", 16, -22, 0},
      {"", 10, -22, 0},
      {"18446744073709551616", 10, -34, 0},
      {"0755", 0, 0, 493},
      {"0x10", 10, -22, 0},
  };
  for (auto [s, base, rc, v] : cases) {
    u64 out = 12345;
    EXPECT_EQ(parse_ulong_strict(s, base, &out), rc) << s;
    // On failure the output must still hold 12345, so callers keep their previous value.
    EXPECT_EQ(out, rc ? 12345 : v) << s;
  }
}

TEST(CmdlineParse, BlankClass) {
  for (int c = 0; c < 256; c++) {
    bool blank = (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0;
    EXPECT_EQ((char_class_table[c] & CHAR_CLASS_BLANK) != 0, blank) << c;
  }
  // 0xa0 is negative where char is signed, so this also checks that the byte is made unsigned
  // before it indexes the table.
  EXPECT_STREQ(cmdline_skip_blanks(" \t\xa0x"), "x");
}
}  // namespace
