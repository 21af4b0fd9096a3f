// Option lookups on the kernel command line from real mode: words are split
// at any byte up to 0x20, and reading never leaves the 64 KiB segment that
// the address starts in.
#include "setup/cmdline.h"

#include "setup/far.h"

namespace {
inline bool separator(u8 c) { return c <= ' '; }
}  // namespace

int rm_cmdline_value(u32 address, const char *option, char *buffer, int size) {
  if (!address) return -1;
  enum { WORD_START, WORD_CMP, WORD_SKIP, COPY } state = WORD_START;
  const char *op = option;
  char *out = buffer;
  int len = -1;
  set_fs((u16)(address >> 4));
  for (u32 off = address & 15; off <= 0xffff; off++) {
    u8 c = rdfs8(off);
    if (!c) break;
    switch (state) {
      case WORD_START:
        if (separator(c)) break;
        state = WORD_CMP;
        op = option;
        [[fallthrough]];
      case WORD_CMP:
        if (c == '=' && !*op) {
          // A match: the copy starts over, so the last one wins.
          len = 0;
          out = buffer;
          state = COPY;
        } else if (c == (u8)*op) {
          op++;
        } else {
          state = separator(c) ? WORD_START : WORD_SKIP;
        }
        break;
      case WORD_SKIP:
        if (separator(c)) state = WORD_START;
        break;
      case COPY:
        if (separator(c)) {
          state = WORD_START;
        } else {
          if (++len < size) *out++ = (char)c;
        }
        break;
    }
  }
  if (size > 0) *out = 0;
  return len;
}

int rm_cmdline_flag(u32 address, const char *option) {
  if (!address) return -1;
  enum { WORD_START, WORD_CMP, WORD_SKIP } state = WORD_START;
  const char *op = option;
  int word = 0;
  set_fs((u16)(address >> 4));
  u32 first = address & 15;
  for (u32 off = first;; off++) {
    // The end of the segment ends the line like a NUL.
    u8 c = off <= 0xffff ? rdfs8(off) : 0;
    switch (state) {
      case WORD_START:
        if (!c) return 0;
        if (separator(c)) break;
        state = WORD_CMP;
        op = option;
        word = (int)(off - first) + 1;
        [[fallthrough]];
      case WORD_CMP:
        if (!*op) {
          if (separator(c)) return word;
          state = WORD_SKIP;
        } else if (c == (u8)*op) {
          op++;
        } else {
          state = WORD_SKIP;
          if (!c) return 0;
          if (separator(c)) state = WORD_START;
        }
        break;
      case WORD_SKIP:
        if (!c) return 0;
        if (separator(c)) state = WORD_START;
        break;
    }
  }
}
