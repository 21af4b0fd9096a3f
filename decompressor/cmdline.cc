// Read-only option lookups on the boot command line, which may lie anywhere
// in physical memory (also above 4 GiB) and may lack its NUL. Long mode; the
// line is read through the physical-memory seam.
#include "decompressor/cmdline.h"

#include <boot/hw.h>

#include "decompressor/params.h"

namespace {
// Blank for the lookups: every control byte and the space (NUL ends the line).
bool lookup_blank(u8 c) { return c >= 0x01 && c <= 0x20; }

// A scan from `start` never reads at or past the 64 KiB window above it.
u64 scan_bound(u64 start) {
  u64 b = (start & ~0xfull) + 0x10000;
  return b < start ? ~0ull : b;
}

u8 line_byte(u64 addr) { return *phys_ptr<const u8>(addr); }
}  // namespace

u64 boot_cmdline_address() { return bp_cmd_line_ptr(active_boot_params); }

int cmdline_lookup_value_in(u64 cmdline, const char *option, char *buffer, int size) {
  if (!cmdline) return -1;
  enum { WORD_START, COMPARE, SKIP, COPY } state = WORD_START;
  int len = -1;
  char *out = buffer;
  const char *o = option;
  u64 bound = scan_bound(cmdline);
  for (u64 a = cmdline; a < bound; a++) {
    u8 c = line_byte(a);
    if (!c) break;
    switch (state) {
      case WORD_START:
        if (lookup_blank(c)) break;
        o = option;
        state = COMPARE;
        [[fallthrough]];
      case COMPARE:
        if (c == '=' && !*o) {
          len = 0;
          out = buffer;
          state = COPY;
        } else if (lookup_blank(c)) {
          state = WORD_START;
        } else if (c == (u8)*o) {
          o++;
        } else {
          state = SKIP;
        }
        break;
      case SKIP:
        if (lookup_blank(c)) state = WORD_START;
        break;
      case COPY:
        if (lookup_blank(c)) {
          state = WORD_START;
        } else if (++len < size) {
          *out++ = (char)c;
        }
        break;
    }
  }
  if (size > 0) *out = 0;
  return len;
}

int cmdline_lookup_flag_in(u64 cmdline, const char *option) {
  if (!cmdline) return -1;
  enum { WORD_START, COMPARE, SKIP } state = WORD_START;
  const char *o = option;
  int word = 0;
  u64 bound = scan_bound(cmdline);
  int pos = 1;
  for (u64 a = cmdline; a < bound; a++, pos++) {
    u8 c = line_byte(a);
    switch (state) {
      case WORD_START:
        if (!c) return 0;
        if (lookup_blank(c)) break;
        word = pos;
        o = option;
        state = COMPARE;
        [[fallthrough]];
      case COMPARE:
        if (!*o) {
          if (!c || lookup_blank(c)) return word;
          state = SKIP;
        } else if (!c) {
          return 0;
        } else if (lookup_blank(c)) {
          state = WORD_START;
        } else if (c == (u8)*o) {
          o++;
        } else {
          state = SKIP;
        }
        break;
      case SKIP:
        if (!c) return 0;
        if (lookup_blank(c)) state = WORD_START;
        break;
    }
  }
  return 0;
}

int cmdline_lookup_value(const char *option, char *buffer, int size) {
  return cmdline_lookup_value_in(boot_cmdline_address(), option, buffer, size);
}

int cmdline_lookup_flag(const char *option) { return cmdline_lookup_flag_in(boot_cmdline_address(), option); }
