// Boot entropy for address randomisation: a hash of the version banner and
// boot_params mixed with RDRAND, the TSC or the 8254 count. Long mode; under
// UEFI no port hooks exist, so the timer is then left out.
#include "decompressor/entropy.h"

#include <boot/hw.h>

#include "decompressor/console.h"
#include "decompressor/cpufeature.h"
#include "decompressor/params.h"
#include "decompressor/string.h"

namespace {
constexpr int RDRAND_TRIES = 10;
// i8254 programmable interval timer (Intel 8254 data sheet): read-back
// command latching count and status of counter 0.
constexpr u16 PIT_COMMAND = 0x43, PIT_COUNTER0 = 0x40;
constexpr u8 PIT_READBACK_COUNTER0 = 0xc2, PIT_STATUS_NULL_COUNT = 0x40;
// A loaded counter clears its null-count bit within one timer clock; an
// absent or never-programmed timer must not hang the boot.
constexpr unsigned PIT_MAX_POLLS = 1024;

u64 rotate_right(u64 v, unsigned n) { return v >> n | v << (64 - n); }

bool read_i8254(u64 *count) {
  if (!port_io_hooks.in8 || !port_io_hooks.out8) return false;
  for (unsigned i = 0; i < PIT_MAX_POLLS; i++) {
    port_io_hooks.out8(PIT_READBACK_COUNTER0, PIT_COMMAND);
    u8 status = port_io_hooks.in8(PIT_COUNTER0);
    u8 lo = port_io_hooks.in8(PIT_COUNTER0);
    u8 hi = port_io_hooks.in8(PIT_COUNTER0);
    if (!(status & PIT_STATUS_NULL_COUNT)) {
      *count = (u64)hi << 8 | lo;
      return true;
    }
  }
  return false;
}
}  // namespace

u64 entropy_hash_words(u64 h, const void *data, size_t count) {
  const u8 *p = static_cast<const u8 *>(data);
  for (size_t i = 0; i < count; i++, p += 8) {
    u64 w = 0;
    for (int b = 7; b >= 0; b--) w = w << 8 | p[b];
    h = rotate_right(h, 7) ^ w;
  }
  return h;
}

u64 entropy_fold(u64 h) {
  unsigned __int128 product = (unsigned __int128)h * ENTROPY_MIX_CONSTANT;
  return (u64)product + (u64)(product >> 64);
}

u64 boot_random_value(const char *purpose) {
  (void)purpose;
  u64 h = entropy_hash_words(0, version_banner, (boot_strlen(version_banner) + 1) / 8);
  h = entropy_hash_words(h, active_boot_params, sizeof(boot_params) / 8);

  bool hardware = false;
  if (cpu_feature_present(CPU_FEATURE_RDRAND)) {
    for (int i = 0; i < RDRAND_TRIES; i++) {
      u64 v;
      if (hw_rdrand(&v)) {
        h ^= v;
        hardware = true;
        break;
      }
    }
  }
  u64 count;
  if (cpu_feature_present(CPU_FEATURE_TSC))
    h ^= hw_rdtsc();
  else if (!hardware && read_i8254(&count))
    h ^= count;
  return entropy_fold(h);
}
