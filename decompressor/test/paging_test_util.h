// Shared set-up of the paging host tests: fake physical memory for tables,
// the image layout seam, recording doubles of the SEV calls and of the
// trampoline call, a serial capture and a page-table walker.
#pragma once

#include <boot/boot_params.h>

#include <cstring>
#include <string>
#include <vector>

#include "decompressor/identmap.h"
#include "decompressor/paging_switch.h"
#include "decompressor/params.h"
#include "fakes/cpu/fake_cpu.h"

struct PagingDoubles {
  identmap_layout layout{};
  u64 ghcb_page = ~0ull;
  std::vector<std::string> calls;  // "shared:<addr>", "private:<addr>", "cc_blob:<top>", "refuse", "switch"
  // Entry of the page as the SEV call saw it (read through the identity map).
  std::vector<u64> entry_at_call;
  // Trampoline call: code address, table and a copy of the 8 KiB area at the time.
  u64 switch_code = 0, switch_table = 0;
  std::vector<u8> area_at_switch;
  std::vector<u8> guarded_at_switch;  // bytes of `guarded` at the time of the call
  u64 guarded = 0;
};
PagingDoubles &paging_doubles();

// Resets the fake processor, the paging globals and the doubles.
void paging_reset();

// Serial output of the console since paging_reset ('\r' dropped); also echoed
// to stderr for death tests.
std::string &serial_capture();

// A zeroed boot_params in fake physical memory, made the one in use.
boot_params *fake_boot_params(u64 phys);
void fake_cmdline(boot_params *bp, u64 phys, const std::string &line);

struct Leaf {
  bool mapped;
  u64 entry;  // the leaf entry
  u64 size;   // 4 KiB, 2 MiB or 1 GiB
  u64 phys;   // the address it translates to
};
// Walks the tables at `top` (with the current depth) for `va`.
Leaf walk(u64 top, u64 va);
u64 &entry_ref(u64 table, unsigned index);
