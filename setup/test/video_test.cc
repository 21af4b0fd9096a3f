// Host tests of the setup program's mode lookup and menu, with fake cards
// and a fake keyboard.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "setup/far.h"
#include "setup/test/fake_bios.h"
#include "setup/video.h"

namespace {

std::vector<std::pair<unsigned, video_mode_entry>> set_calls;
template <unsigned Card>
int fake_set(video_mode_entry *e) {
  set_calls.push_back({Card, *e});
  return e->mode == 0x0f06 ? -1 : 0;
}

const video_mode_entry kVga[] = {
    {0x0f00, 80, 25, 0}, {0x0f01, 80, 50, 0}, {0x0f02, 80, 43, 0}, {0x0f03, 80, 28, 0},
    {0x0f05, 80, 30, 0}, {0x0f06, 80, 34, 0}, {0x0f07, 80, 60, 0},
};
video_mode_entry vesa_modes[20];

void cards(int vesa_count) {
  fake_bios().reset();
  set_calls.clear();
  video_cards_init();
  cards_probed[0] = cards_probed[1] = 0;
  video_cards[VIDEO_CARD_VGA].modes = kVga;
  video_cards[VIDEO_CARD_VGA].mode_count = 7;
  video_cards[VIDEO_CARD_VGA].set_mode = fake_set<0>;
  for (int i = 0; i < vesa_count; i++) vesa_modes[i] = {(u16)(0x300 + i), (u16)(640 + i), 480, 32};
  video_cards[VIDEO_CARD_VESA].modes = vesa_modes;
  video_cards[VIDEO_CARD_VESA].mode_count = vesa_count;
  video_cards[VIDEO_CARD_VESA].set_mode = fake_set<1>;
  video_cards[VIDEO_CARD_BIOS].mode_count = 0;
  video_cards[VIDEO_CARD_BIOS].set_mode = fake_set<2>;
  video_cards[VIDEO_CARD_BIOS].probe = [] { return 0; };
}

// The keyboard: the keys arrive once the menu has dropped what was pending
// and starts its timed wait (its first RTC read), and are read in order;
// the RTC seconds tick on every read so that an empty wait times out.
void keyboard(std::deque<int> keys) {
  auto q = std::make_shared<std::deque<int>>(std::move(keys));
  auto seconds = std::make_shared<int>(-1);
  fake_bios().handler = [q, seconds](u8 int_no, bios_regs &r) {
    bool typed = *seconds >= 0;
    if (int_no == 0x16 && r.ah == 0x01) {
      r.eflags = !typed || q->empty() ? FLAGS_ZF : 0;
    } else if (int_no == 0x16 && r.ah == 0x00) {
      ASSERT_TRUE(typed && !q->empty());
      r.al = (u8)q->front();
      q->pop_front();
    } else if (int_no == 0x1a && r.ah == 0x02) {
      r.dh = (u8)(++*seconds % 60);
    }
  };
}

TEST(SetupVideo, LookupByNumberPositionAndResolution) {
  struct {
    u16 mode;
    unsigned card;
    u16 entry_mode;
  } cases[] = {
      {0xffff, 0, 0x0f00}, {0xfffe, 0, 0x0f01}, {0x0f02, 0, 0x0f02}, {3, 0, 0x0f03},
      {0x1950, 0, 0x0f00},  // (25 << 8) + 80
      {7, 1, 0x300},        // positions run on into the next card
      {0x301, 1, 0x301},    {0x250, 1, 0x250},   // VESA extra range
      {0x120, 2, 0x120},    // BIOS extra range
  };
  for (auto &c : cases) {
    cards(2);
    EXPECT_EQ(video_mode_switch(c.mode), 0) << std::hex << c.mode;
    ASSERT_EQ(set_calls.size(), 1u) << std::hex << c.mode;
    EXPECT_EQ(set_calls[0].first, c.card);
    EXPECT_EQ(set_calls[0].second.mode, c.entry_mode);
  }
  cards(2);
  EXPECT_EQ(video_mode_switch(0x0f04), 0);
  EXPECT_EQ(video_mode_switch(0x1234), -1);
  EXPECT_EQ(video_mode_switch(0x0f06), -1);  // the setter's own failure
  EXPECT_EQ(set_calls.size(), 1u);
}

TEST(SetupVideo, Bit15RecomputesTheVerticalEnd) {
  cards(0);
  fake_bios().in8 = [](u16 port) -> u8 { return port == 0x3cc ? 1 : 0x42 | 0x80; };
  rm_fake_low_memory[0x485] = 16;
  forced_rows = 28;
  EXPECT_EQ(video_mode_switch(0x8f03), 0);
  forced_rows = 0;
  // end = 28 * 16 - 1 = 447 = 0x1bf: low byte to register 0x12, bit 8 into
  // bit 1 of register 7, bit 9 (clear) leaves bit 6 clear.
  std::vector<FakeBios::PortWrite> words;
  for (auto &w : fake_bios().port_writes)
    if (w.word) words.push_back(w);
  std::vector<FakeBios::PortWrite> want = {{0x3d4, 0x4211, true}, {0x3d4, 0xbf12, true}, {0x3d4, 0x8207, true}};
  EXPECT_EQ(words, want);
}

TEST(SetupVideo, MenuPicksAnEntryByItsLetter) {
  cards(0);
  keyboard({'\r', '3', '\r'});
  EXPECT_EQ(video_menu(), 3);
  const std::string &s = fake_bios().screen;
  EXPECT_NE(s.find("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n"),
            std::string::npos);
  EXPECT_NE(s.find("Mode: Resolution:  Type: \r\n0 F00   80x25      VGA   \r\n"), std::string::npos);
  EXPECT_NE(s.find("6 F07   80x60      VGA   \r\n"
                   "Enter a video mode or \"scan\" to scan for additional modes: 3\r\n"),
            std::string::npos);
}

TEST(SetupVideo, MenuKeysAndEditing) {
  cards(0);
  keyboard({'x', ' '});  // another key beeps, space keeps the mode
  EXPECT_EQ(video_menu(), VIDEO_CURRENT);
  EXPECT_NE(fake_bios().screen.find('\007'), std::string::npos);
  cards(0);
  keyboard({});  // nobody types: 30 seconds later the mode is kept
  EXPECT_EQ(video_menu(), VIDEO_CURRENT);
  cards(0);
  keyboard({'\r', 'F', '0', '0', '1', '2', '\r'});  // only four characters count
  EXPECT_EQ(video_menu(), 0xf001);
  cards(0);
  keyboard({'\r', '9', '\b', '\b', '2', '\r'});
  EXPECT_EQ(video_menu(), 2);
  EXPECT_NE(fake_bios().screen.find("9\b \b2"), std::string::npos);
  cards(0);
  keyboard({'\r', '\r'});
  EXPECT_EQ(video_menu(), VIDEO_CURRENT);
}

TEST(SetupVideo, ScanProbesOnceAndListsAgain) {
  cards(0);
  static int probes;
  probes = 0;
  video_cards[VIDEO_CARD_BIOS].probe = [] { return ++probes, 0; };
  keyboard({'\r', 's', 'c', 'a', 'n', '\r', 's', 'c', 'a', 'n', '\r', '1', '\r'});
  EXPECT_EQ(video_menu(), 1);
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(video_menu_number("scan", 4), VIDEO_SCAN_ANSWER);
}

TEST(SetupVideo, TwentyModesMakeThreeColumns) {
  cards(13);
  keyboard({'\r', '\r'});
  video_menu();
  const std::string &s = fake_bios().screen;
  EXPECT_NE(s.find("Mode: Resolution:  Type: Mode: Resolution:  Type: Mode: Resolution:  Type: \r\n"
                   "0 F00   80x25      VGA   1 F01   80x50      VGA   2 F02   80x43      VGA   \r\n"),
            std::string::npos);
  EXPECT_NE(s.find("j 30C  652x480x32  VESA  \r\n"), std::string::npos);  // a short last row ends too
}

}  // namespace
