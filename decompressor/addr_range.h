// A physical address range and the overlap test every range walker uses.
// Any CPU mode, no state.
#pragma once

#include <boot/types.h>

struct addr_range {
  u64 start;
  u64 size;
};

// start + size, saturating at the top of the address space.
inline u64 range_end(u64 start, u64 size) {
  u64 e = start + size;
  return e < start ? ~0ull : e;
}

// Does {start, size} meet [lo, hi)? A range of size 0 meets nothing.
inline bool range_overlaps(u64 start, u64 size, u64 lo, u64 hi) {
  return size != 0 && start < hi && lo < range_end(start, size);
}
