// Video mode selection of the setup program: the card table, mode lookup,
// the menu, screen capture and restore, and the card probes and setters.
// Real mode, BIOS services live; mode lists live on the setup heap.
#pragma once

#include "setup/setup.h"

struct video_mode_entry {
  u16 mode;   // 0: the number is formed from the resolution
  u16 x, y;   // columns and rows, or pixels
  u16 depth;  // bits per pixel, 0 for text
};
static_assert(sizeof(video_mode_entry) == 8);

struct video_card {
  const char *name;
  int (*set_mode)(video_mode_entry *entry);
  int (*probe)();
  const video_mode_entry *modes;
  int mode_count;
  int needs_scan;  // 1: probed only when the user asks for a scan
  u16 extra_first, extra_count;
};

enum : unsigned { VIDEO_CARD_VGA, VIDEO_CARD_VESA, VIDEO_CARD_BIOS, VIDEO_CARDS };

inline constexpr u16 VIDEO_NORMAL = 0xffff;
inline constexpr u16 VIDEO_EXTENDED = 0xfffe;
inline constexpr u16 VIDEO_ASK = 0xfffd;
inline constexpr u16 VIDEO_CURRENT = 0x0f04;
inline constexpr u16 VIDEO_VGA_FIRST = 0x0f00;
inline constexpr u16 VIDEO_RECALC = 0x8000;
inline constexpr u32 VIDEO_SCAN_ANSWER = 0x1ccb7;  // "scan" read as base-36 digits in base 16

struct saved_screen_state {
  u32 cols, rows, cursor_x, cursor_y;
  u16 *data;
};

extern "C" {
extern video_card video_cards[VIDEO_CARDS];
extern u8 cards_probed[2];
extern saved_screen_state saved_screen;
extern u16 video_text_segment;
extern u32 vesa_graphics_active, screen_restore_needed, forced_rows, forced_cols, video_adapter_kind;
extern u8 vesa_controller_info_buf[256];
extern u8 vesa_mode_info_buf[256];

void video_mode_setup();
void video_cards_init();
void video_cards_probe_pass(int needs_scan);
int video_mode_switch(u16 mode);
int video_mode_listed(u16 mode);
void video_state_capture();
void cursor_state_capture();
u16 video_menu();
// The menu's answer: up to four characters as base-36 digits in base 16.
u32 video_menu_number(const char *chars, int n);

int kbd_key_pending();
int kbd_read_key();
void kbd_flush_keys();
int rtc_read_seconds();
int kbd_key_with_timeout();

int vga_adapter_probe();
int vesa_mode_scan();
int bios_mode_scan();
int vga_mode_apply(video_mode_entry *entry);
int vesa_mode_apply(video_mode_entry *entry);
int bios_mode_apply(video_mode_entry *entry);
int bios_mode_try(u8 mode);
void edid_capture();
}

inline screen_info &si() { return setup_boot_params.screen_info; }
// INT 10h with the results back in the same block.
inline void bios_video(bios_regs &r) { bios_int_call(0x10, &r, &r); }

extern "C" {
// CRTC index port by bit 0 of the miscellaneous output register.
u16 vga_crtc_port();
u8 vga_crtc_read(u16 port, u8 index);
void vga_crtc_write(u16 port, u8 index, u8 value);
}
