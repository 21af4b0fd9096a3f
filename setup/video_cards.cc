// The three video cards of the mode menu (VGA text modes of the adapter
// found, VBE modes, plain BIOS modes found by trying) and the EDID read.
// Real mode, BIOS services live; VGA registers through the port hooks.
#include "setup/far.h"
#include "setup/video.h"

extern "C" {
// Drives the display through BIOS INT 10h calls, plus direct VGA register access where the BIOS
// has no call for the timing. The probe and the two scans fill in the video_cards entries, and the
// apply functions later take one listed entry and switch to it, returning 0 or a negative value.
// The VBE scan must run before a VBE mode is applied or the EDID is read, because both use the
// controller block it leaves here. The BIOS scan needs the adapter kind stored by
// vga_adapter_probe.
u8 vesa_controller_info_buf[256];
// Holds one mode at a time: vbe_mode_info overwrites it, so its fields must be read before the
// next query.
u8 vesa_mode_info_buf[256];
}

namespace {

enum : unsigned { DISPLAY_CGA, DISPLAY_EGA, DISPLAY_VGA };

// vga_adapter_probe returns the lengths of these three tables as literals, so adding a row means
// changing the count there too.
const video_mode_entry vga_modes_cga[] = {{0x0f00, 80, 25, 0}};
const video_mode_entry vga_modes_ega[] = {{0x0f00, 80, 25, 0}, {0x0f01, 80, 43, 0}};
const video_mode_entry vga_modes_vga[] = {
    {0x0f00, 80, 25, 0}, {0x0f01, 80, 50, 0}, {0x0f02, 80, 43, 0}, {0x0f03, 80, 28, 0},
    {0x0f05, 80, 30, 0}, {0x0f06, 80, 34, 0}, {0x0f07, 80, 60, 0},
};

// VBE information block offsets (VESA BIOS Extension 3.0, sections 4.3, 4.4).
enum : unsigned {
  VBE_CI_VERSION = 4, VBE_CI_CAPABILITIES = 10, VBE_CI_MODES = 14, VBE_CI_TOTAL_MEMORY = 18,
  VBE_MI_ATTRIBUTES = 0, VBE_MI_PITCH = 16, VBE_MI_WIDTH = 18, VBE_MI_HEIGHT = 20, VBE_MI_PLANES = 24,
  VBE_MI_BPP = 25, VBE_MI_MODEL = 27, VBE_MI_PAGES = 29, VBE_MI_MASKS = 31, VBE_MI_FRAMEBUFFER = 40,
};
constexpr u16 VBE_OK = 0x004f;
// Supported, colour, graphics, linear framebuffer.
constexpr u16 VBE_GRAPHICS_LFB = 0x0099;

u16 get16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }
u32 get32(const u8 *p) { return get16(p) | (u32)get16(p + 2) << 16; }

void video_call(u16 ax, u16 bx, u16 cx) {
  bios_regs r;
  bios_regs_reset(&r);
  r.ax = ax;
  r.bx = bx;
  r.cx = cx;
  bios_video(r);
}

void bios_mode_set(u8 mode) { video_call(mode, 0, 0); }

// Returns AL unmasked; both callers strip bit 7 before they compare the mode number.
u8 bios_mode_read() {
  bios_regs r;
  bios_regs_reset(&r);
  r.ah = 0x0f;
  bios_video(r);
  return r.al;
}

void font_8() {
  video_call(0x1112, 0, 0);
  video_call(0x1200, 0x20, 0);
  video_call(0x1201, 0x34, 0);  // cursor emulation off
  video_call(0x0100, 0, 0x0607);
}

void font_14() {
  video_call(0x1111, 0, 0);
  video_call(0x1201, 0x34, 0);
  video_call(0x0100, 0, 0x0b0c);
}

void scan_lines_480() {
  // Register 0x11 goes first because its bit 7 write-protects CRTC registers 0 to 7; the writes to
  // 0x06 and 0x07 would otherwise be ignored.
  static const u8 regs[][2] = {{0x11, 0x0c}, {0x06, 0x0b}, {0x07, 0x3e}, {0x10, 0xea},
                               {0x12, 0xdf}, {0x15, 0xe7}, {0x16, 0x04}};
  u16 crtc = vga_crtc_port();
  for (const auto &r : regs) vga_crtc_write(crtc, r[0], r[1]);
  // The register is read at 0x3cc but written at 0x3c2. The mask keeps bit 0, so the CRTC stays at
  // the port already in use.
  u8 misc = (u8)((rm_port_io_hooks.in8(0x3cc) & 0x0d) | 0xe2);
  rm_port_io_hooks.out8(misc, 0x3c2);
}

// Register 0x12 takes the low eight bits of the last line, and the fixed 0x3e in register 0x07
// supplies bit 8. This holds for 257 to 512 lines: 476 gives 475, or 0x1db, so 0xdb is written.
void display_end(u32 lines) {
  u16 crtc = vga_crtc_port();
  vga_crtc_write(crtc, 0x07, 0x3e);
  vga_crtc_write(crtc, 0x12, (u8)(lines - 1));
}

// VBE mode information of one mode into vesa_mode_info_buf.
bool vbe_mode_info(u16 mode) {
  // Clearing first keeps values of the previously queried mode from showing through in fields the
  // BIOS leaves unwritten.
  for (u8 &b : vesa_mode_info_buf) b = 0;
  bios_regs r;
  bios_regs_reset(&r);
  r.ax = 0x4f01;
  r.cx = mode;
  r.di = rm_off(vesa_mode_info_buf);
  bios_video(r);
  return r.ax == VBE_OK;
}

video_mode_entry *add_mode(u16 mode, u16 x, u16 y, u16 depth) {
  auto *e = (video_mode_entry *)rm_heap_alloc(sizeof(video_mode_entry));
  e->mode = mode;
  e->x = x;
  e->y = y;
  e->depth = depth;
  return e;
}

u8 indexed_read(u16 port, u8 index) {
  rm_port_io_hooks.out8(index, port);
  return rm_port_io_hooks.in8((u16)(port + 1));
}

}  // namespace

u16 vga_crtc_port() { return (rm_port_io_hooks.in8(0x3cc) & 1) ? 0x3d4 : 0x3b4; }

u8 vga_crtc_read(u16 port, u8 index) { return indexed_read(port, index); }

// One 16-bit write puts the index at the port and the value at the port after it.
void vga_crtc_write(u16 port, u8 index, u8 value) { rm_port_io_hooks.out16((u16)(value << 8 | index), port); }

int vga_adapter_probe() {
  bios_regs r;
  bios_regs_reset(&r);
  r.ax = 0x1200;
  r.bl = 0x10;
  bios_video(r);
  si().orig_video_ega_bx = r.bx;
  unsigned kind = DISPLAY_CGA;
  // An adapter that does not know the call leaves BL at 0x10, which selects the CGA table.
  if (r.bl != 0x10) {
    bios_regs_reset(&r);
    r.ax = 0x1a00;
    bios_video(r);
    if (r.al == 0x1a) {
      kind = DISPLAY_VGA;
      si().orig_video_isVGA = 1;
    } else {
      kind = DISPLAY_EGA;
    }
  }
  video_adapter_kind = kind;
  video_card &card = video_cards[VIDEO_CARD_VGA];
  switch (kind) {
    case DISPLAY_CGA:
      card.name = "CGA/MDA/HGC";
      card.modes = vga_modes_cga;
      return 1;
    case DISPLAY_EGA:
      card.name = "EGA";
      card.modes = vga_modes_ega;
      return 2;
    default:
      card.name = "VGA";
      card.modes = vga_modes_vga;
      return 7;
  }
}

int vga_mode_apply(video_mode_entry *entry) {
  // Starts from a plain text mode, so leftovers of an earlier choice don't mix with the changes
  // below. Mode 7 is kept; anything else becomes mode 3.
  bios_mode_set((bios_mode_read() & 0x7f) == 7 ? 7 : 3);
  screen_restore_needed = 1;
  forced_cols = entry->x;
  forced_rows = entry->y;
  switch (entry->mode) {
    case 0x0f01:
      font_8();
      break;
    case 0x0f02:
      // The scan line choice takes effect at the next mode set, hence the mode 3 call before the
      // font: 350 lines / 8 gives 43 full rows.
      video_call(0x1201, 0x30, 0);  // 350 scan lines
      video_call(0x0003, 0, 0);
      font_8();
      break;
    case 0x0f03:
      font_14();
      break;
    case 0x0f05:
      scan_lines_480();
      display_end(480);
      break;
    case 0x0f06:
      scan_lines_480();
      font_14();
      display_end(476);
      break;
    case 0x0f07:
      scan_lines_480();
      font_8();
      display_end(480);
      break;
  }
  return 0;
}

int vesa_mode_scan() {
  rm_heap_align2();
  video_card &card = video_cards[VIDEO_CARD_VESA];
  // The list starts at the current heap position and grows through add_mode, so nothing else may
  // allocate from the heap during the scan.
  card.modes = (const video_mode_entry *)rm_heap_next;
  bios_regs r;
  bios_regs_reset(&r);
  r.ax = 0x4f00;
  r.di = rm_off(vesa_controller_info_buf);
  bios_video(r);
  const u8 *ci = vesa_controller_info_buf;
  if (r.ax != VBE_OK || ci[0] != 'V' || ci[1] != 'E' || ci[2] != 'S' || ci[3] != 'A' ||
      get16(ci + VBE_CI_VERSION) <= 0x0101)
    return 0;

  int count = 0;
  u16 list_off = get16(ci + VBE_CI_MODES), list_seg = get16(ci + VBE_CI_MODES + 2);
  for (;; list_off += 2) {
    // FS is loaded again on every pass, since a BIOS call may have run since the last read.
    set_fs(list_seg);
    u16 mode = rdfs16(list_off);
    // Ends at the 0xffff list terminator, or early when the heap has no room for another entry;
    // the modes found so far are kept.
    if (mode == 0xffff || rm_heap_room() < (int)sizeof(video_mode_entry)) break;
    if (mode > 0x1ff || !vbe_mode_info(mode)) continue;
    const u8 *mi = vesa_mode_info_buf;
    u16 attr = get16(mi + VBE_MI_ATTRIBUTES);
    u16 depth;
    // Supported, with BIOS text output and without the graphics bit: a text mode, marked by depth
    // 0.
    if ((attr & 0x15) == 0x05) {
      depth = 0;
    } else if ((attr & VBE_GRAPHICS_LFB) == VBE_GRAPHICS_LFB && (mi[VBE_MI_MODEL] == 4 || mi[VBE_MI_MODEL] == 6) &&
               mi[VBE_MI_PLANES] == 1) {
      depth = mi[VBE_MI_BPP];
    } else {
      continue;
    }
    // VBE numbers are listed with 0x200 added, so 0x101 appears as 0x301; vesa_mode_apply
    // subtracts it again.
    add_mode((u16)(mode + 0x200), get16(mi + VBE_MI_WIDTH), get16(mi + VBE_MI_HEIGHT), depth);
    count++;
  }
  return count;
}

int vesa_mode_apply(video_mode_entry *entry) {
  u16 mode = (u16)(entry->mode - 0x200);
  // The query is repeated because the scan left the buffer holding whichever mode it looked at
  // last.
  if (!vbe_mode_info(mode)) return -1;
  const u8 *mi = vesa_mode_info_buf;
  u16 attr = get16(mi + VBE_MI_ATTRIBUTES);
  bool graphics = (attr & 0x15) != 0x05;
  if (graphics) {
    if ((attr & VBE_GRAPHICS_LFB) != VBE_GRAPHICS_LFB) return -1;
    mode |= 0x4000;  // linear framebuffer
  }
  bios_regs r;
  bios_regs_reset(&r);
  r.ax = 0x4f02;
  r.bx = mode;
  bios_video(r);
  if (r.ax != VBE_OK) return -1;
  // Set only once the BIOS has accepted the mode, so a failed attempt leaves the flag and the
  // screen fields as they were.
  vesa_graphics_active = graphics;
  if (!graphics) {
    forced_cols = entry->x;
    forced_rows = entry->y;
    screen_restore_needed = 1;
    return 0;
  }

  screen_info &s = si();
  s.orig_video_isVGA = 0x23;
  s.vesa_attributes = attr;
  s.lfb_linelength = get16(mi + VBE_MI_PITCH);
  s.lfb_width = get16(mi + VBE_MI_WIDTH);
  s.lfb_height = get16(mi + VBE_MI_HEIGHT);
  s.lfb_depth = mi[VBE_MI_BPP];
  s.pages = mi[VBE_MI_PAGES];
  s.lfb_base = get32(mi + VBE_MI_FRAMEBUFFER);
  rm_memcpy(&s.red_size, mi + VBE_MI_MASKS, 8);
  s.lfb_size = get16(vesa_controller_info_buf + VBE_CI_TOTAL_MEMORY);

  // Palette modes have no colour masks of their own, so the copied ones are replaced by the DAC
  // width: 6 bits, or what the BIOS reports after a request for 8.
  if (s.lfb_depth <= 8) {
    u8 dac = 6;
    if (vesa_controller_info_buf[VBE_CI_CAPABILITIES] & 1) {
      bios_regs_reset(&r);
      r.ax = 0x4f08;
      r.bh = 8;
      bios_video(r);
      if (r.ax == VBE_OK) dac = r.bh;
    }
    s.red_size = s.green_size = s.blue_size = s.rsvd_size = dac;
    s.red_pos = s.green_pos = s.blue_pos = s.rsvd_pos = 0;
  }

  bios_regs_reset(&r);
  r.ax = 0x4f0a;
  r.bl = 0;
  bios_video(r);
  if (r.ax == VBE_OK) {
    s.vesapm_seg = r.es;
    s.vesapm_off = r.di;
  }
  return 0;
}

void edid_capture() {
  u8 *edid = setup_boot_params.edid_info.dummy;
  // The fill pattern stays in place if any check below returns early, or if the BIOS writes
  // nothing.
  for (unsigned i = 0; i < sizeof setup_boot_params.edid_info; i++) edid[i] = 0x13;
  if (get16(vesa_controller_info_buf + VBE_CI_VERSION) < 0x0200) return;
  bios_regs r;
  bios_regs_reset(&r);
  r.ax = 0x4f15;
  r.bl = 0;
  r.es = 0;
  r.di = 0;
  bios_video(r);
  if (r.ax != VBE_OK) return;
  bios_regs_reset(&r);
  r.ax = 0x4f15;
  r.bl = 1;
  r.cx = 0;
  r.dx = 0;
  r.di = rm_off(edid);
  bios_video(r);
}

// Success is judged by reading the mode back, not by the set call. On a refusal the original mode
// is set again if the screen ended up elsewhere.
int bios_mode_try(u8 mode) {
  bios_mode_set(mode);
  u8 now = bios_mode_read() & 0x7f;
  screen_restore_needed = 1;
  if (now == mode) return 0;
  if (now != si().orig_video_mode) bios_mode_set(si().orig_video_mode);
  return -1;
}

int bios_mode_apply(video_mode_entry *entry) { return bios_mode_try((u8)entry->mode); }

int bios_mode_scan() {
  if (video_adapter_kind != DISPLAY_EGA && video_adapter_kind != DISPLAY_VGA) return 0;
  u8 saved = si().orig_video_mode;
  u16 crtc = vga_crtc_port();
  rm_heap_align2();
  video_cards[VIDEO_CARD_BIOS].modes = (const video_mode_entry *)rm_heap_next;
  int count = 0;
  // Numbers carry an offset of 0x100: entry 0x114 tries BIOS mode 0x14, and bios_mode_apply drops
  // the offset by its cast to u8.
  for (u16 mode = 0x114; mode <= 0x17f; mode++) {
    if (rm_heap_room() < (int)sizeof(video_mode_entry)) break;
    if (video_mode_listed(mode) || bios_mode_try((u8)(mode - 0x100))) continue;
    // A graphics mode (attribute or graphics controller) or a cursor
    // address left non-zero is no text mode worth listing.
    if ((indexed_read(0x3c0, 0x10) & 1) || (indexed_read(0x3ce, 0x06) & 1) || vga_crtc_read(crtc, 0x0f)) continue;
    set_fs(0);
    // The BIOS data area holds the column count at 0x44a and the last row number at 0x484, so 24
    // there means 25 rows.
    add_mode(mode, rdfs16(0x44a), (u16)(rdfs8(0x484) + 1), 0);
    count++;
  }
  // The trials really switch the display, so the mode from before the scan is put back.
  bios_mode_try(saved);
  return count;
}
