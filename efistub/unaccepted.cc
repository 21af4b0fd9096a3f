// Unaccepted-memory bitmap routines. The bitmap is bytes in memory: bit i is
// bit i % 8 of byte i / 8, which equals the little-endian 64-bit word view.
// The work is done a byte at a time so a bitmap whose size is not a multiple
// of 8 is never read or written past its last byte. Any CPU mode that runs
// 64-bit C++; the acceptance itself goes through coco/accept.h.
#include "efistub/unaccepted.h"

#include "coco/accept.h"

namespace {
template <bool Set>
void change_bits(u8 *bitmap, u32 first, u32 count) {
  u64 bit = first;
  u64 end = (u64)first + count;
  while (bit < end) {
    const u32 shift = bit % 8;
    const u64 n = end - bit < 8 - shift ? end - bit : 8 - shift;
    const u8 mask = (u8)(((1u << n) - 1) << shift);
    if (Set)
      bitmap[bit / 8] |= mask;
    else
      bitmap[bit / 8] &= (u8)~mask;
    bit += n;
  }
}

template <bool Want>
u64 scan(const u8 *bitmap, u64 size, u64 offset) {
  if (offset >= size) return size;
  u64 byte = offset / 8;
  u8 v = (u8)((Want ? bitmap[byte] : ~bitmap[byte]) & (0xffu << (offset % 8)));
  for (;;) {
    if (v) {
      u64 r = byte * 8 + (u64)__builtin_ctz(v);
      return r < size ? r : size;
    }
    if (++byte * 8 >= size) return size;
    v = Want ? bitmap[byte] : (u8)~bitmap[byte];
  }
}
}  // namespace

extern "C" {
void set_bit_range(u8 *bitmap, u32 first, u32 count) { change_bits<true>(bitmap, first, count); }
void clear_bit_range(u8 *bitmap, u32 first, u32 count) { change_bits<false>(bitmap, first, count); }
u64 scan_for_set_bit(const u8 *bitmap, u64 size, u64 offset) { return scan<true>(bitmap, size, offset); }
u64 scan_for_clear_bit(const u8 *bitmap, u64 size, u64 offset) { return scan<false>(bitmap, size, offset); }

void accept_range_on_demand(u64 start, u64 size) {
  efi_unaccepted_memory *t = acceptance_table;
  if (!t) return;
  const u64 end = start + size;
  if (end < t->phys_base) return;
  const u64 unit = t->unit_size;
  const u64 coverage = t->size * 8 * unit;
  const u64 first_bit = ((start > t->phys_base ? start : t->phys_base) - t->phys_base) / unit;
  u64 span = end - t->phys_base;
  if (span > coverage) span = coverage;
  const u64 limit = (span + unit - 1) / unit;
  for (u64 first = first_bit;;) {
    u64 s = scan_for_set_bit(t->bitmap, limit, first);
    if (s >= limit) break;
    u64 e = scan_for_clear_bit(t->bitmap, limit, s + 1);
    accept_guest_range(t->phys_base + s * unit, t->phys_base + e * unit);
    clear_bit_range(t->bitmap, (u32)s, (u32)(e - s));
    first = e + 1;
  }
}
}
