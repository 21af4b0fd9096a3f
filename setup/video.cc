// Video mode selection: records the text screen in screen_info, saves it,
// sets the mode the loader or the user's menu choice asks for, restores the
// text and records the new mode. Real mode, BIOS services live.
#include "setup/video.h"

#include "setup/far.h"

extern "C" {
// Picks and sets the video mode through a table of cards, each with a mode list, a probe and a
// setter, so that lookup and menu treat them alike. video_mode_setup() runs the sequence: fill the
// table, record and save the text screen, probe, then alternate between menu and
// video_mode_switch() until a mode is accepted. The text has to be saved before the switch, and
// the state recorded again after it. The globals carry results between these steps; non-zero
// forced_rows and forced_cols override what the BIOS reports.
video_card video_cards[VIDEO_CARDS];
// Indexed by needs_scan: 0 for the pass at start, 1 for the scan asked for in the menu.
u8 cards_probed[2];
saved_screen_state saved_screen;
u16 video_text_segment;
u32 vesa_graphics_active, screen_restore_needed, forced_rows, forced_cols, video_adapter_kind;
}

namespace {

void text_screen_save() {
  saved_screen.cols = si().orig_video_cols;
  saved_screen.rows = si().orig_video_lines;
  saved_screen.cursor_x = si().orig_x;
  saved_screen.cursor_y = si().orig_y;
  // Each cell is a character and an attribute byte, so 80x25 takes 4000 bytes.
  u32 bytes = 2 * saved_screen.cols * saved_screen.rows;
  // Leaves at least 512 bytes of heap free. If that fails, saved_screen.data stays null and
  // video_mode_setup() skips the restore.
  if (rm_heap_room() < (int)(bytes + 512)) return;
  saved_screen.data = (u16 *)rm_heap_alloc(bytes);
  set_fs(video_text_segment);
  fs_block_read(saved_screen.data, 0, bytes);
}

void text_screen_restore() {
  u32 cols = si().orig_video_cols, rows = si().orig_video_lines;
  // Clips to the narrower screen: 80 saved columns on a 132-column screen copy 80 cells and blank
  // 52.
  u32 copy = saved_screen.cols < cols ? saved_screen.cols : cols;
  set_fs(video_text_segment);
  u32 dst = 0;
  for (u32 y = 0; y < rows; y++) {
    u32 x = 0;
    if (y < saved_screen.rows)
      for (const u16 *src = saved_screen.data + y * saved_screen.cols; x < copy; x++, dst += 2) wrfs16(*src++, dst);
    // Fills the rest of the row with spaces in attribute 07; for rows beyond the saved ones x is
    // still 0, so the whole row is blanked.
    for (; x < cols; x++, dst += 2) wrfs16(0x0720, dst);
  }
  u32 cx = saved_screen.cursor_x, cy = saved_screen.cursor_y;
  // The new screen may be smaller, so the old position is pulled back onto it.
  if (cx >= cols) cx = cols - 1;
  if (cy >= rows) cy = rows - 1;
  bios_regs r;
  bios_regs_reset(&r);
  r.ah = 0x02;
  r.bh = 0;
  r.dh = (u8)cy;
  r.dl = (u8)cx;
  bios_video(r);
  cursor_state_capture();
}

// After a mode change with bit 15: the vertical display end from the rows
// and the font height.
void recalc_vertical_end() {
  // Segment 0 reaches the BIOS data area: font height at 0x485, last row number (hence the + 1) at
  // 0x484.
  set_fs(0);
  u32 font = rdfs8(0x485);
  u32 rows = forced_rows ? forced_rows : rdfs8(0x484) + 1u;
  // 25 rows of 16 lines end at 399 = 0x18f: 0x8f goes to register 0x12, and bit 8 sets bit 1 of
  // register 7.
  u32 end = rows * font - 1;
  u16 crtc = vga_crtc_port();
  // Bit 7 of register 0x11 write-protects registers 0 to 7, so it must be cleared before register
  // 7 is changed below.
  vga_crtc_write(crtc, 0x11, vga_crtc_read(crtc, 0x11) & 0x7f);
  vga_crtc_write(crtc, 0x12, (u8)end);
  u8 ov = vga_crtc_read(crtc, 0x07) & ~0x42;
  ov |= (end & 0x100) ? 0x02 : 0;
  ov |= (end & 0x200) ? 0x40 : 0;
  vga_crtc_write(crtc, 0x07, ov);
}

void show_mode_list() {
  int total = 0;
  for (const video_card &c : video_cards) total += c.mode_count;
  int columns = total >= 20 ? 3 : 1;
  for (int i = 0; i < columns; i++) rm_put_text("Mode: Resolution:  Type: ");
  rm_put_char('\n');
  int col = 0;
  char letter = '0';
  for (const video_card &c : video_cards) {
    for (int i = 0; i < c.mode_count; i++) {
      const video_mode_entry &e = c.modes[i];
      // Skipped entries use up no letter, just as video_mode_switch() gives no position to entries
      // without any size.
      if (!e.x || !e.y) continue;
      // A mode without a number is listed by its size, rows in the high byte: 80x50 gives 0x3250,
      // which video_mode_switch() accepts too.
      u16 id = e.mode ? e.mode : (u16)((e.y << 8) + e.x);
      char res[16];
      if (e.depth)
        rm_format_into(res, "%dx%d", e.y, e.depth);
      else
        rm_format_into(res, "%d", e.y);
      rm_print("%c %03X %4dx%-7s %-6s", letter, id, e.x, res, c.name);
      if (++col >= columns) {
        rm_put_char('\n');
        col = 0;
      }
      // Letters run 0-9, then a-z, then blank. video_menu_number() reads them back as positions,
      // so j is 19; modes past z are reached by number.
      letter = letter == '9' ? 'a' : (letter == 'z' || letter == ' ') ? ' ' : (char)(letter + 1);
    }
  }
  if (col) rm_put_char('\n');
  rm_put_text("Enter a video mode or \"scan\" to scan for additional modes: ");
}

bool menu_char(int ch) { return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); }

}  // namespace

void video_cards_init() {
  video_card &vga = video_cards[VIDEO_CARD_VGA];
  vga.name = "VGA";
  vga.set_mode = vga_mode_apply;
  vga.probe = vga_adapter_probe;
  video_card &vesa = video_cards[VIDEO_CARD_VESA];
  vesa.name = "VESA";
  vesa.set_mode = vesa_mode_apply;
  vesa.probe = vesa_mode_scan;
  vesa.extra_first = 0x200;
  vesa.extra_count = 0x200;
  video_card &bios = video_cards[VIDEO_CARD_BIOS];
  bios.name = "BIOS";
  bios.set_mode = bios_mode_apply;
  bios.probe = bios_mode_scan;
  bios.needs_scan = 1;
  bios.extra_first = 0x100;
  bios.extra_count = 0x80;
}

void video_cards_probe_pass(int needs_scan) {
  if (cards_probed[needs_scan]) return;
  // Set before probing, so a second scan request only lists the modes again.
  cards_probed[needs_scan] = 1;
  for (video_card &c : video_cards)
    if (c.needs_scan == needs_scan) c.mode_count = c.probe ? c.probe() : 0;
}

int video_mode_listed(u16 mode) {
  for (const video_card &c : video_cards)
    for (int i = 0; i < c.mode_count; i++)
      if (c.modes[i].mode == mode) return 1;
  return 0;
}

int video_mode_switch(u16 mode) {
  if (mode == VIDEO_CURRENT) return 0;
  // Tested before the mask below, which would strip bit 15 from these values.
  if (mode == VIDEO_NORMAL)
    mode = VIDEO_VGA_FIRST;
  else if (mode == VIDEO_EXTENDED)
    mode = VIDEO_VGA_FIRST + 1;
  u16 m = mode & ~VIDEO_RECALC;

  int rv = -1;
  bool found = false;
  // Runs on across cards, so a position counts through all the lists in table order.
  unsigned pos = 0;
  for (video_card &c : video_cards) {
    for (int i = 0; i < c.mode_count && !found; i++) {
      const video_mode_entry &e = c.modes[i];
      bool counts = e.x || e.y;
      if ((counts && m == pos) || e.mode == m || (u16)((e.y << 8) + e.x) == m) {
        // The setter gets a pointer it may write through, so it works on a copy and the card's
        // list stays intact.
        video_mode_entry copy = e;
        rv = c.set_mode(&copy);
        found = true;
      }
      if (counts) pos++;
    }
    if (found) break;
  }
  if (!found) {
    for (video_card &c : video_cards) {
      // Tries unlisted numbers that a card accepts blindly. A card with extra_count 0 never
      // matches.
      if (m >= c.extra_first && m < c.extra_first + c.extra_count) {
        video_mode_entry e{m, 0, 0, 0};
        rv = c.set_mode(&e);
        found = true;
        break;
      }
    }
  }
  if (!found) return -1;
  if (rv) return rv;
  if (mode & VIDEO_RECALC) recalc_vertical_end();
  return 0;
}

void cursor_state_capture() {
  bios_regs r;
  bios_regs_reset(&r);
  r.ah = 0x03;
  r.bh = 0;
  bios_video(r);
  si().orig_x = r.dl;
  si().orig_y = r.dh;
  // The cursor is hidden if bit 5 of the start line is set or if it ends above its start. The flag
  // is only ever set here, not cleared.
  if ((r.ch & 0x20) || (r.cl & 0x1f) < (r.ch & 0x1f)) si().flags |= 1;
}

void video_state_capture() {
  cursor_state_capture();
  bios_regs r;
  bios_regs_reset(&r);
  r.ah = 0x0f;
  bios_video(r);
  si().orig_video_mode = r.al & 0x7f;
  si().orig_video_page = r.bh;
  video_text_segment = si().orig_video_mode == 7 ? 0xb000 : 0xb800;
  set_fs(0);
  si().orig_video_points = rdfs16(0x485);
  u32 cols = rdfs16(0x44a);
  u32 rows = video_adapter_kind ? rdfs8(0x484) + 1u : 25;
  if (forced_cols) cols = forced_cols;
  if (forced_rows) rows = forced_rows;
  si().orig_video_cols = (u8)cols;
  si().orig_video_lines = (u8)rows;
}

int kbd_key_pending() {
  bios_regs r;
  bios_regs_reset(&r);
  r.ah = 0x01;
  bios_int_call(0x16, &r, &r);
  return !(r.eflags & FLAGS_ZF);
}

int kbd_read_key() {
  bios_regs r;
  bios_regs_reset(&r);
  r.ah = 0x00;
  bios_int_call(0x16, &r, &r);
  return r.al;
}

void kbd_flush_keys() {
  while (kbd_key_pending()) kbd_read_key();
}

int rtc_read_seconds() {
  bios_regs r;
  bios_regs_reset(&r);
  r.ah = 0x02;
  bios_int_call(0x1a, &r, &r);
  return r.dh;
}

int kbd_key_with_timeout() {
  int last = rtc_read_seconds();
  int changes = 0;
  for (;;) {
    if (kbd_key_pending()) return kbd_read_key();
    int now = rtc_read_seconds();
    // Counts changes of the seconds value, not elapsed time. The first change may come at once, so
    // 30 changes take between 29 and 30 seconds.
    if (now != last) {
      last = now;
      if (++changes >= 30) return 0;
    }
  }
}

u32 video_menu_number(const char *chars, int n) {
  u32 v = 0;
  for (int i = 0; i < n; i++) {
    // Setting 0x20 lowers letters and leaves digits alone, as they have that bit already. Letters
    // past f count on from 16, which gives "scan" a value too.
    int c = chars[i] | 0x20;
    v = v * 16 + (u32)(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return v;
}

u16 video_menu() {
  rm_put_text("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
  // Drops keys typed before the prompt, so they cannot answer it.
  kbd_flush_keys();
  for (;;) {
    int key = kbd_key_with_timeout();
    if (key == 0 || key == ' ') return VIDEO_CURRENT;
    if (key == '\r') break;
    rm_put_char('\007');
  }
  for (;;) {
    show_mode_list();
    char entered[4];
    int n = 0;
    for (;;) {
      int key = kbd_read_key();
      if (key == '\r') {
        rm_put_char('\n');
        break;
      }
      if (key == '\b') {
        if (n > 0) {
          rm_put_text("\b \b");
          n--;
        }
      } else if (menu_char(key) && n < 4) {
        entered[n++] = (char)key;
        rm_put_char(key);
      }
    }
    if (!n) return VIDEO_CURRENT;
    u32 number = video_menu_number(entered, n);
    // "scan" comes to 0x1ccb7, above anything four hex digits can give, so the comparison must
    // precede the cut to 16 bits.
    if (number != VIDEO_SCAN_ANSWER) return (u16)number;
    video_cards_probe_pass(1);
  }
}

void video_mode_setup() {
  u16 mode = setup_boot_params.hdr.vid_mode;
  // Starts the heap afresh, giving up whatever was allocated on it before.
  rm_heap_next = (rm_addr)setup_end;
  video_cards_init();
  video_state_capture();
  text_screen_save();
  video_cards_probe_pass(0);
  for (;;) {
    if (mode == VIDEO_ASK) mode = video_menu();
    if (!video_mode_switch(mode)) break;
    rm_print("Undefined video mode number: %x\n", mode);
    mode = VIDEO_ASK;
  }
  // Stores the mode finally set, so a menu choice replaces the request to ask.
  setup_boot_params.hdr.vid_mode = mode;
  edid_capture();
  // In graphics mode the text geometry does not apply, so what the mode setter recorded is kept.
  if (!vesa_graphics_active) video_state_capture();
  if (screen_restore_needed && !vesa_graphics_active && saved_screen.data) text_screen_restore();
}
