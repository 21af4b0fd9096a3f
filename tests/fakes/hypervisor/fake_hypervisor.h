// Fake SEV-ES/SEV-SNP platform for host tests: a hypervisor that answers
// every GHCB MSR-protocol request and GHCB-page exit (ordered log, per-test
// tampering), the processor's SEV state (page validation, VMPL, interrupt
// flag, encryption-bit read-back) and an SVSM above the guest. Implements
// coco/sev_hw.h; CPUID answers come from the fake processor's table.
#pragma once

#include <boot/coco/ghcb.h>
#include <boot/coco/svsm.h>

#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "coco/sev_hw.h"
#include "fakes/cpu/fake_cpu.h"

// Thrown when the guest asks to be terminated, in either form.
struct GuestTerminated {
  u32 reason_set, reason_code;
  bool through_ghcb;
  u64 data;  // sw_exit_info_2 of the GHCB form
};
// Thrown by the silent halt after a failed encryption-bit read-back.
struct CbitHalted {};

struct HvCall {
  enum Kind { Msr, Ghcb } kind;
  u64 request;  // the MSR word, or sw_exit_code
  u64 info1 = 0, info2 = 0;
};

// One port access as the hypervisor served it (string forms: every element).
struct PortAccess {
  u16 port;
  u32 size;
  bool in;
  std::vector<u64> values;
};

struct FakeSvsm {
  bool takes_call = true;        // clears call_pending
  std::deque<u64> results;       // RAX of each call; empty = 0 (done)
  std::vector<u64> entries;      // every PVALIDATE entry it was given
  std::vector<bool> irq_during;  // the guest's interrupt flag at each call
  unsigned calls = 0;
};

struct FakeHypervisor {
  // SEV Information: the protocol range offered.
  u16 version_min = 1, version_max = 2;
  // Hypervisor Feature Support bitmap (feature n in bit n).
  u64 features = 1u << 0 | 1u << 5;
  // Port I/O: values served to IN per port (empty: 0xff..), and every access.
  std::map<u16, std::deque<u64>> port_in;
  std::vector<PortAccess> ports;
  u64 tsc = 0x1122334455667788ull, tsc_aux = 3;
  // The hypervisor's view of CPUID answers come from fake_cpu().cpuid.

  // Per-test tampering, applied to each answer before the guest sees it.
  std::function<void(u64 request, u64 &response)> tamper_msr;
  std::function<void(ghcb *page)> tamper_ghcb;

  std::vector<HvCall> log;
  u64 registered_ghcb = 0;

  // The processor's SEV state.
  u8 vmpl = 0;
  std::map<u64, bool> validated;     // 4 KiB page -> validated
  std::map<u64, u64> page_state;     // 4 KiB page -> 1 private, 2 shared (page-state changes)
  std::map<u64, u32> pvalidate_rc;   // forced PVALIDATE results per page
  std::vector<std::pair<u64, bool>> pvalidates;  // (page, validate) in order
  bool irq_enabled = false;
  u64 xcr0 = 1;
  bool cbit_mismatch = false;        // reads through the new tables differ
  std::vector<u64> cr3_probes;       // tables a read-back went through

  FakeSvsm svsm;
  // Registers of the SVSM call in progress.
  u64 svsm_rax = 0, svsm_rcx = 0;

  // The MSR-protocol requests in order (codes and data), for short asserts.
  std::vector<u64> msr_requests() const;
  std::vector<u64> ghcb_exits() const;
};

FakeHypervisor &fake_hv();
// Fresh processor and hypervisor for a test.
void fake_sev_reset();
// Host memory behind a guest-physical address (fake ranges first, else the
// identity of the host address, as the image's identity map does).
void *fake_gpa(u64 gpa);
