// Shared set-up of the services' host tests: a boot_params in use and a
// command line in fake physical memory.
#pragma once

#include <boot/boot_params.h>

#include <cstring>
#include <string>

#include "decompressor/params.h"
#include "fakes/cpu/fake_cpu.h"

inline constexpr u64 TEST_CMDLINE_ADDR = 0x90000;

// Resets the fake processor and makes a zeroed boot_params the one in use.
inline boot_params &fresh_boot_params() {
  static boot_params bp;
  fake_cpu().reset();
  std::memset(&bp, 0, sizeof bp);
  active_boot_params = &bp;
  return bp;
}

// Fake physical memory for [at, at + size): the mapped range holding it, or
// a new one.
inline u8 *phys_area(u64 at, u64 size) {
  for (auto &r : fake_cpu().ranges)
    if (at >= r.base && at + size <= r.base + r.bytes.size()) return r.bytes.data() + (at - r.base);
  return fake_cpu().map_phys(at, size);
}

// Places `line` (NUL-terminated) at `addr` and points boot_params at it.
inline void set_cmdline(const std::string &line, u64 addr = TEST_CMDLINE_ADDR) {
  u8 *p = phys_area(addr, line.size() + 1);
  std::memcpy(p, line.c_str(), line.size() + 1);
  active_boot_params->hdr.cmd_line_ptr = (u32)addr;
  active_boot_params->ext_cmd_line_ptr = (u32)(addr >> 32);
}
