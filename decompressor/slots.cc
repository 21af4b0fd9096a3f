// Slot search for physical randomisation: regions restricted to immovable
// memory and the window, cut around avoided ranges and setup_data, recorded
// as runs of 2 MiB-aligned slots. Long mode; state in the BSS.
#include "decompressor/slots.h"

#include <boot/boot_params.h>
#include <boot/hw.h>

#include "decompressor/acpi.h"
#include "decompressor/params.h"

addr_range kaslr_avoid_ranges[KASLR_AVOID_COUNT];
u64 kaslr_phys_ceiling;
u64 kaslr_1g_pages_reserved;
slot_run kaslr_slot_runs[KASLR_MAX_RUNS];
u32 kaslr_run_count;
u64 kaslr_total_slots;
int immovable_count;

namespace {
// Round up to a power-of-two alignment; false when that would pass the top
// of the address space.
bool align_up(u64 v, u64 align, u64 *out) {
  if (v > ~0ull - (align - 1)) return false;
  *out = (v + align - 1) & ~(align - 1);
  return true;
}

void store_run(u64 base, u64 count) {
  if (kaslr_run_count == KASLR_MAX_RUNS) return;
  kaslr_slot_runs[kaslr_run_count++] = {base, count};
  kaslr_total_slots += count;
}

void add_whole(const addr_range &region, u64 image_size) {
  store_run(region.start, (region.size - image_size) / SLOT_ALIGN + 1);
}

// The overlapping range with the lowest start (the first one met wins a
// tie), among the avoided ranges and the setup_data nodes with the data of
// indirect nodes.
struct Blocker {
  bool found = false;
  u64 start = 0, size = 0;
  void consider(u64 a, u64 l, u64 s, u64 end) {
    if (range_overlaps(a, l, s, end) && (!found || a < start)) {
      found = true;
      start = a;
      size = l;
    }
  }
};

Blocker find_blocker(u64 s, u64 end) {
  Blocker b;
  for (const addr_range &r : kaslr_avoid_ranges) b.consider(r.start, r.size, s, end);
  u64 node = active_boot_params->hdr.setup_data;
  for (unsigned n = 0; node && n < SETUP_DATA_MAX_NODES; n++) {
    setup_data sd = phys_read<setup_data>(node);
    b.consider(node, sizeof(setup_data) + (u64)sd.len, s, end);
    if (sd.type == SD_INDIRECT) {
      setup_indirect ind = phys_read<setup_indirect>(node + sizeof(setup_data));
      if (ind.type != SD_INDIRECT) b.consider(ind.addr, ind.len, s, end);
    }
    node = sd.next;
  }
  return b;
}
}  // namespace

void kaslr_add_slot_run(const addr_range &region, u64 image_size) {
  if (!kaslr_1g_pages_reserved) return add_whole(region, image_size);
  u64 region_end = range_end(region.start, region.size);
  u64 g0, g1 = region_end & ~(HUGE_PAGE_1G - 1);
  if (!align_up(region.start, HUGE_PAGE_1G, &g0) || g0 >= g1) return add_whole(region, image_size);

  if (g0 - region.start >= image_size) store_run(region.start, (g0 - region.start - image_size) / SLOT_ALIGN + 1);
  u64 n = (g1 - g0) / HUGE_PAGE_1G;
  if (kaslr_1g_pages_reserved < n) {
    g1 = g0 + kaslr_1g_pages_reserved * HUGE_PAGE_1G;
    kaslr_1g_pages_reserved = 0;
  } else {
    kaslr_1g_pages_reserved -= n;
  }
  if (region_end - g1 >= image_size) store_run(g1, (region_end - g1 - image_size) / SLOT_ALIGN + 1);
}

void kaslr_scan_region(u64 start, u64 size, u64 minimum, u64 image_size) {
  u64 s = start > minimum ? start : minimum;
  u64 end = range_end(start, size);
  if (end > kaslr_phys_ceiling) end = kaslr_phys_ceiling;
  while (kaslr_run_count < KASLR_MAX_RUNS) {
    if (!align_up(s, SLOT_ALIGN, &s) || s > end || end - s < image_size) return;
    Blocker b = find_blocker(s, end);
    if (!b.found) return kaslr_add_slot_run({s, end - s}, image_size);
    if (b.start >= s && b.start - s >= image_size) kaslr_add_slot_run({s, b.start - s}, image_size);
    u64 next = range_end(b.start, b.size);
    if (next == ~0ull) return;  // the blocker reaches the top of memory
    s = next;
  }
}

bool kaslr_clip_immovable(const addr_range &region, u64 minimum, u64 image_size) {
  if (!immovable_count) {
    kaslr_scan_region(region.start, region.size, minimum, image_size);
    return kaslr_run_count == KASLR_MAX_RUNS;
  }
  u64 region_end = range_end(region.start, region.size);
  unsigned count = (unsigned)immovable_count < MAX_IMMOVABLE_RANGES ? (unsigned)immovable_count : MAX_IMMOVABLE_RANGES;
  for (unsigned i = 0; i < count; i++) {
    const addr_range &im = immovable_ranges[i];
    if (!region.size || !range_overlaps(im.start, im.size, region.start, region_end)) continue;
    u64 s = im.start > region.start ? im.start : region.start;
    u64 im_end = range_end(im.start, im.size);
    u64 e = im_end < region_end ? im_end : region_end;
    kaslr_scan_region(s, e - s, minimum, image_size);
    if (kaslr_run_count == KASLR_MAX_RUNS) return true;
  }
  return false;
}
