// Formatted fatal errors: the text between boot_fatal's blank lines, one
// trailing newline dropped unless the output was cut.
#include <gtest/gtest.h>

#include <string>

#include "decompressor/fatal_fmt.h"
#include "decompressor/test/paging_test_util.h"

namespace {

class FatalFmt : public ::testing::Test {
 protected:
  void SetUp() override { paging_reset(); }
};

TEST_F(FatalFmt, FormatsAndDropsOneTrailingNewline) {
  EXPECT_DEATH(boot_fatal_fmt("SNP: value %d at 0x%llx\n", 5, 0xabcull),
               "^\n\nSNP: value 5 at 0xabc\n\n -- System halted");
  EXPECT_DEATH(boot_fatal_fmt("TDX: two\n\n"), "^\n\nTDX: two\n\n\n -- System halted");
}

TEST_F(FatalFmt, LongOutputIsCutAndKeepsItsLastByte) {
  std::string fits(1022, 'a');
  EXPECT_DEATH(boot_fatal_fmt("%s\n", fits.c_str()), "^\n\na{1022}\n\n -- System halted");
  // 1026 bytes: the buffer keeps 1023 of them, the newline at the end included.
  EXPECT_DEATH(boot_fatal_fmt("%s\nbbb", fits.c_str()), "^\n\na{1022}\n\n\n -- System halted");
}

}  // namespace
