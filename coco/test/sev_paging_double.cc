// Test doubles shared by the SEV host tests: the identity map's page-bit
// changes and a serial console that captures what the fatal paths print.
#include <cstdio>
#include <cstring>

#include "coco/ghcb.h"
#include "coco/sev_cpuid.h"
#include "decompressor/fatal_fmt.h"
#include "decompressor/identmap.h"
#include "coco/sev_setup.h"
#include "coco/snp_pages.h"
#include "coco/test/sev_test_support.h"
#include "decompressor/console.h"
#include "decompressor/cpufeature.h"
#include "decompressor/params.h"

PagingDouble &paging_double() {
  static PagingDouble d;
  return d;
}

extern "C" {
int page_make_unencrypted(u64 address) {
  paging_double().calls.push_back("unencrypted");
  // An injected error returns before make_page_shared, so no page-state request or PVALIDATE
  // follows a failed bit change.
  if (paging_double().unencrypted_rc) return paging_double().unencrypted_rc;
  make_page_shared(address);
  return 0;
}
int page_make_encrypted(u64 address) {
  paging_double().calls.push_back("encrypted");
  // Sampled on entry, so a test can tell whether the GHCB was still in use when a page was made
  // private.
  paging_double().active_ghcb_at_encrypt = active_ghcb != nullptr;
  if (paging_double().encrypted_rc) return paging_double().encrypted_rc;
  make_page_private(address);
  return 0;
}
int page_make_absent(u64) {
  paging_double().calls.push_back("absent");
  return paging_double().absent_rc;
}
void identmap_add_range(u64 start, u64 end) { paging_double().ranges.push_back({start, end}); }
}

std::string &console_capture() {
  static std::string s;
  return s;
}

namespace {
u8 capture_in8(u16) { return 0x20; }  // transmitter always empty
// Also on stderr, where a death test reads what a fatal path printed.
void capture_out8(u8 value, u16) {
  console_capture() += (char)value;
  std::fputc(value, stderr);
}
void capture_out16(u16, u16) {}
}  // namespace

void console_capture_on() {
  console_capture().clear();
  serial_port_base = 0x3f8;
  port_io_hooks.in8 = capture_in8;
  port_io_hooks.out8 = capture_out8;
  port_io_hooks.out16 = capture_out16;
}

void sev_test_reset() {
  fake_sev_reset();
  // Assigning a whole new value drops the recorded calls and the injected return codes together,
  // so no failure carries over into the next test.
  paging_double() = PagingDouble{};
  active_ghcb = nullptr;
  std::memset(&decompressor_ghcb, 0, sizeof(decompressor_ghcb));
  encryption_bit_mask = 0;
  cached_sev_status_msr = 0;
  cbit_check_value = 0;
  negotiated_ghcb_version = 0;
  guest_vmpl_level = 0;
  svsm_calling_area_pa = 0;
  svsm_calling_area = nullptr;
  snp_detected_flag = 0;
  std::memset(&snp_cpuid_mirror, 0, sizeof(snp_cpuid_mirror));
  table_max_basic_leaf = table_max_hypervisor_leaf = table_max_extended_leaf = 0;
  std::memset(cpu_feature_words, 0, sizeof(cpu_feature_words));
  cpu_probe_done = 0;
  active_boot_params = nullptr;
  serial_port_base = 0;
  console_capture().clear();
}
