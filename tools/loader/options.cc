// Scenario options of the test loader: "word" flags and "key=value" pairs,
// then "--" and the kernel command line verbatim. Portable.
#include "options.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool word_is(const char *w, u32 len, const char *lit) {
  u32 i = 0;
  // Stops at whichever text ends first; the final test then demands that both ended, so neither
  // "ent" nor "entry2" matches "entry".
  for (; i < len && lit[i]; i++)
    if (w[i] != lit[i]) return false;
  return i == len && lit[i] == 0;
}

// Splits "key=value"; without '=' the value is empty and *has_value false.
void split_pair(const char *w, u32 len, u32 *key_len, const char **value, u32 *value_len,
                bool *has_value) {
  u32 i = 0;
  while (i < len && w[i] != '=') i++;
  *key_len = i;
  *has_value = i < len;
  *value = *has_value ? w + i + 1 : w + len;
  *value_len = *has_value ? len - i - 1 : 0;
}

}  // namespace

bool parse_loader_number(const char *s, u32 len, u64 *out) {
  u64 base = 10, v = 0;
  u32 i = 0;
  // Needs a character after the prefix. A bare "0x" is read as decimal 0 followed by the suffix
  // 'x', which the switch below refuses.
  if (len > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    i = 2;
  }
  u32 digits = 0;
  for (; i < len; i++) {
    char c = s[i];
    u64 d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else break;
    // v * base + d must fit in 64 bits (no division: the loader is 32-bit).
    if (base == 16 && (v >> 60)) return false;
    // 0x1999999999999999 * 10 is 0xfffffffffffffffa, which leaves room for a last digit of at most
    // 5.
    if (base == 10 && (v > 0x1999999999999999ull || (v == 0x1999999999999999ull && d > 5)))
      return false;
    v = v * base + d;
    digits++;
  }
  if (digits == 0) return false;
  u32 shift = 0;
  if (i < len) {
    switch (s[i]) {
      case 'k': case 'K': shift = 10; break;
      case 'm': case 'M': shift = 20; break;
      case 'g': case 'G': shift = 30; break;
      default: return false;
    }
    // The suffix must be the last character, so "1MM" fails.
    if (++i != len) return false;
    // Refuses a value whose top bits the shift would lose: 17179869184G is 2^34 << 30, and 2^34 >>
    // 34 is 1. shift is at least 10 here, so the count stays below 64.
    if (v >> (64 - shift)) return false;
    v <<= shift;
  }
  *out = v;
  return true;
}

// Walks the text word by word and stores each accepted option in *out at once. Fields without a
// word keep what the caller put there, a repeated option overrides the earlier one, and after a
// failure the options before the bad word are already stored. *bad is set before a word is judged,
// so every failing return names that word. out->cmdline points into text, which must therefore
// outlive *out.
bool parse_loader_options(const char *text, LoaderOptions *out, const char **bad, u32 *bad_len) {
  const char *p = text;
  for (;;) {
    while (is_blank(*p)) p++;
    if (!*p) break;
    const char *w = p;
    while (*p && !is_blank(*p)) p++;
    u32 len = (u32)(p - w);
    *bad = w;
    *bad_len = len;
    if (word_is(w, len, "--")) {
      // The rest, one leading blank skipped, is the kernel's text as given.
      if (*p) p++;
      out->cmdline = p;
      u32 n = 0;
      while (p[n]) n++;
      while (n && is_blank(p[n - 1])) n--;
      out->cmdline_len = n;
      break;
    }
    u32 key_len, value_len;
    const char *value;
    bool has_value;
    split_pair(w, len, &key_len, &value, &value_len, &has_value);
    u64 n = 0;
    // Options with a value compare key_len characters and require '='; plain flags compare the
    // whole word. So "entry" and "sentinel=1" both fall through to the final refusal.
    if (word_is(w, key_len, "entry") && has_value) {
      if (word_is(value, value_len, "32")) out->entry = 32;
      else if (word_is(value, value_len, "64")) out->entry = 64;
      else return false;
    } else if (word_is(w, key_len, "load") && has_value) {
      if (!parse_loader_number(value, value_len, &n) || n < 0x100000) return false;
      out->load_address = n;
    } else if (word_is(w, len, "sentinel")) {
      out->sentinel = true;
    } else if (word_is(w, key_len, "setup_data") && has_value) {
      if (!parse_loader_number(value, value_len, &n) || n > LOADER_MAX_SETUP_NODES) return false;
      out->setup_data_nodes = (u32)n;
    } else if (word_is(w, key_len, "setup_data_addr") && has_value) {
      // Zero is refused because the field's default of 0 means that no address was chosen; the
      // mask demands a multiple of 8.
      if (!parse_loader_number(value, value_len, &n) || n == 0 || (n & 7)) return false;
      out->setup_data_address = n;
    } else if (word_is(w, key_len, "cmdline") && has_value) {
      if (word_is(value, value_len, "high")) out->cmdline_high = true;
      else if (word_is(value, value_len, "low")) out->cmdline_high = false;
      else return false;
    } else if (word_is(w, len, "la57")) {
      out->la57 = true;
    } else if (word_is(w, len, "rsdp")) {
      out->rsdp = true;
    } else {
      return false;
    }
  }
  *bad = nullptr;
  *bad_len = 0;
  return true;
}
