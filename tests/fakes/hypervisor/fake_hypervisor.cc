// Fake hypervisor, SVSM and SEV processor state behind coco/sev_hw.h.
#include "fakes/hypervisor/fake_hypervisor.h"

#include <boot/coco/sev_defs.h>

#include <cstdio>
#include <cstdlib>

// Answers the guest's exits the way a hypervisor and an SVSM would, and keeps a log of them.
// sev_vmgexit reads the GHCB MSR of the fake processor and takes either the MSR protocol or the
// shared GHCB page; both can lead on to run_svsm. Page validation state is shared between page
// state changes, SVSM calls and sev_pvalidate, so the effect of one shows up in the others.
// Termination and a C-bit mismatch are thrown as exceptions for the test to catch.
FakeHypervisor &fake_hv() {
  static FakeHypervisor hv;
  return hv;
}

// Both objects are reset together because the GHCB MSR, the CPUID table and the memory ranges live
// in the fake processor.
void fake_sev_reset() {
  fake_cpu().reset();
  fake_hv() = FakeHypervisor{};
}

// An address outside the mapped ranges is taken as a host pointer, so guest structures in ordinary
// test memory work without a mapping.
void *fake_gpa(u64 gpa) {
  for (auto &r : fake_cpu().ranges)
    if (gpa >= r.base && gpa < r.base + r.bytes.size()) return r.bytes.data() + (gpa - r.base);
  return reinterpret_cast<void *>(gpa);
}

std::vector<u64> FakeHypervisor::msr_requests() const {
  std::vector<u64> out;
  for (auto &c : log)
    if (c.kind == HvCall::Msr) out.push_back(c.request);
  return out;
}

std::vector<u64> FakeHypervisor::ghcb_exits() const {
  std::vector<u64> out;
  for (auto &c : log)
    if (c.kind == HvCall::Ghcb) out.push_back(c.request);
  return out;
}

namespace {
// Reads the table directly instead of calling hw_cpuid, whose trap may be the very handler that is
// asking; that would recurse.
cpuid_regs hv_cpuid(u32 leaf, u32 subleaf) {
  auto &c = fake_cpu().cpuid;
  if (auto it = c.find({leaf, subleaf}); it != c.end()) return it->second;
  if (auto it = c.find({leaf, ~0u}); it != c.end()) return it->second;
  return {0, 0, 0, 0};
}

u32 reg_of(const cpuid_regs &r, u64 index) {
  switch (index) {
    case 0: return r.eax;
    case 1: return r.ebx;
    case 2: return r.ecx;
    default: return r.edx;
  }
}

void run_svsm() {
  FakeHypervisor &hv = fake_hv();
  FakeSvsm &s = hv.svsm;
  s.calls++;
  s.irq_during.push_back(hv.irq_enabled);
  if (hv.svsm_rax == SVSM_CORE_PVALIDATE) {
    auto *call = static_cast<svsm_pvalidate_call *>(fake_gpa(hv.svsm_rcx));
    // The guest passes the address of the call body, which lies 8 bytes into the calling area;
    // stepping back reaches the pending flag.
    auto *ca = reinterpret_cast<svsm_ca *>(static_cast<u8 *>(fake_gpa(hv.svsm_rcx)) - 8);
    // One queued result covers the whole call, and an empty queue means success. Entries are
    // recorded either way, but page state changes only on success.
    u64 result = s.results.empty() ? 0 : s.results.front();
    if (!s.results.empty()) s.results.pop_front();
    for (u16 i = 0; i < call->num_entries; i++) {
      u64 e = call->entry[i];
      s.entries.push_back(e);
      if (result == 0) hv.validated[e & ~0xfffull] = e & SVSM_PVALIDATE_ACTION_VALIDATE;
    }
    // If the test declines the call, the flag stays 1 and sev_svsm_vmgexit reports it through
    // old_pending.
    if (s.takes_call) ca->call_pending = 0;
    hv.svsm_rax = result;
  } else {
    hv.svsm_rax = ~0ull;
  }
}

u64 answer_msr(u64 req) {
  FakeHypervisor &hv = fake_hv();
  switch (req & GHCB_MSR_INFO_MASK) {
    case GHCB_MSR_SEV_INFO_REQ:
      return (u64)hv.version_max << 48 | (u64)hv.version_min << 32 | GHCB_MSR_SEV_INFO_RESP;
    case GHCB_MSR_CPUID_REQ: {
      // Bits 30 and 31 select one register, which returns in the upper half; index 1 gives EBX.
      // The request has no field for a subleaf, so 0 is used.
      u64 index = req >> 30 & 3;
      return (u64)reg_of(hv_cpuid((u32)(req >> 32), 0), index) << 32 | index << 30 | GHCB_MSR_CPUID_RESP;
    }
    case GHCB_MSR_REG_GPA_REQ:
      hv.registered_ghcb = req & ~0xfffull;
      return hv.registered_ghcb | GHCB_MSR_REG_GPA_RESP;
    case GHCB_MSR_PSC_REQ: {
      // Bits 12 to 51 are the page address, and the four bits above them the operation.
      u64 page = req & 0x000ffffffffff000ull;
      u64 op = req >> 52 & 0xf;
      hv.page_state[page] = op;
      hv.validated[page] = false;  // a page that changes assignment is not validated
      return GHCB_MSR_PSC_RESP;
    }
    case GHCB_MSR_VMPL_REQ:
      run_svsm();
      return GHCB_MSR_VMPL_RESP;
    case GHCB_MSR_HV_FT_REQ:
      return hv.features << 12 | GHCB_MSR_HV_FT_RESP;
    case GHCB_MSR_TERM_REQ:
      throw GuestTerminated{(u32)(req >> 12 & 0xf), (u32)(req >> 16 & 0xff), false, 0};
    default:
      return 0;
  }
}

u64 io_mask(u32 size) { return size == 4 ? 0xffffffffull : (1ull << (8 * size)) - 1; }

u64 next_in(u16 port, u32 size) {
  auto &q = fake_hv().port_in[port];
  // With nothing queued the port reads as all ones, 0xff for a byte.
  if (q.empty()) return io_mask(size);
  u64 v = q.front();
  q.pop_front();
  return v & io_mask(size);
}

void answer_ioio(ghcb *g) {
  FakeHypervisor &hv = fake_hv();
  // Bit 0 means input, bit 2 a string operation, bits 4 and 5 the size, and the upper half the
  // port. For example, 0x03f80011 is a one-byte read from port 0x3f8.
  u64 info = g->save.sw_exit_info_1;
  u16 port = (u16)(info >> 16);
  u32 size = info & 0x10 ? 1 : info & 0x20 ? 2 : 4;
  bool in = info & 1;
  PortAccess access{port, size, in, {}};
  if (!(info & 4)) {
    if (in) {
      u64 v = next_in(port, size);
      GHCB_SET(g, rax, v);
      access.values.push_back(v);
    } else {
      access.values.push_back(g->save.rax & io_mask(size));
    }
  } else {
    u8 *buf = static_cast<u8 *>(fake_gpa(g->save.sw_scratch));
    // For string operations the second exit field is the element count. Elements lie packed in the
    // scratch buffer, low byte first.
    for (u64 i = 0; i < g->save.sw_exit_info_2; i++) {
      u64 v = 0;
      if (in) {
        v = next_in(port, size);
        for (u32 b = 0; b < size; b++) buf[i * size + b] = (u8)(v >> (8 * b));
      } else {
        for (u32 b = 0; b < size; b++) v |= (u64)buf[i * size + b] << (8 * b);
      }
      access.values.push_back(v);
    }
  }
  hv.ports.push_back(access);
  g->save.sw_exit_info_1 = 0;
}

void answer_ghcb(u64 gpa) {
  FakeHypervisor &hv = fake_hv();
  auto *g = static_cast<ghcb *>(fake_gpa(gpa));
  u64 code = g->save.sw_exit_code;
  // Logged before the answer, because answering overwrites the first exit field.
  hv.log.push_back({HvCall::Ghcb, code, g->save.sw_exit_info_1, g->save.sw_exit_info_2});
  switch (code) {
    case VMEXIT_CPUID: {
      cpuid_regs r = hv_cpuid((u32)g->save.rax, (u32)g->save.rcx);
      GHCB_SET(g, rax, r.eax);
      GHCB_SET(g, rbx, r.ebx);
      GHCB_SET(g, rcx, r.ecx);
      GHCB_SET(g, rdx, r.edx);
      g->save.sw_exit_info_1 = 0;
      break;
    }
    case VMEXIT_RDTSCP:
      // RDTSCP is RDTSC plus the auxiliary value in RCX, so it sets that and shares the rest.
      GHCB_SET(g, rcx, hv.tsc_aux);
      [[fallthrough]];
    case VMEXIT_RDTSC:
      GHCB_SET(g, rax, hv.tsc & 0xffffffff);
      GHCB_SET(g, rdx, hv.tsc >> 32);
      g->save.sw_exit_info_1 = 0;
      break;
    case VMEXIT_IOIO:
      answer_ioio(g);
      break;
    case VMGEXIT_SNP_RUN_VMPL:
      run_svsm();
      g->save.sw_exit_info_1 = 0;
      break;
    case VMGEXIT_TERM_REQUEST:
      // The low four bits and the next eight are passed on separately; true marks the GHCB route,
      // where the MSR route passes false.
      throw GuestTerminated{(u32)(g->save.sw_exit_info_1 & 0xf), (u32)(g->save.sw_exit_info_1 >> 4 & 0xff), true,
                            g->save.sw_exit_info_2};
    default:
      g->save.sw_exit_info_1 = 2;
      break;
  }
  // Runs last, so a test can corrupt a finished answer. Termination throws before this point.
  if (hv.tamper_ghcb) hv.tamper_ghcb(g);
}
}  // namespace

extern "C" {
void sev_vmgexit() {
  FakeHypervisor &hv = fake_hv();
  u64 value = fake_cpu().msrs[MSR_GHCB];
  // A GHCB address is page aligned, so zero low bits mean the page protocol, and the MSR keeps its
  // value. Otherwise the response replaces the request in the MSR.
  if (!(value & GHCB_MSR_INFO_MASK)) {
    answer_ghcb(value);
    return;
  }
  hv.log.push_back({HvCall::Msr, value});
  u64 resp = answer_msr(value);
  if (hv.tamper_msr) hv.tamper_msr(value, resp);
  fake_cpu().msrs[MSR_GHCB] = resp;
}

u32 sev_pvalidate(u64 vaddr, bool validate, bool *cf) {
  FakeHypervisor &hv = fake_hv();
  u64 page = vaddr & ~0xfffull;
  hv.pvalidates.push_back({page, validate});
  // A scripted error returns before the page state is touched, though the attempt is already
  // logged.
  if (auto it = hv.pvalidate_rc.find(page); it != hv.pvalidate_rc.end() && it->second) {
    *cf = false;
    return it->second;
  }
  *cf = hv.validated[page] == validate;
  hv.validated[page] = validate;
  return 0;
}

u32 sev_rmpadjust(u64, u64) { return fake_hv().vmpl == 0 ? 0 : 1; }

// The registers are parked in the shared state for run_svsm, which is reached only if the GHCB MSR
// already holds a matching request. The pending flag is read before it is cleared, to show whether
// the call was taken.
u64 sev_svsm_vmgexit(svsm_ca *ca, u64 rax, u64 rcx, u64, u64, u64, u8 *old_pending) {
  FakeHypervisor &hv = fake_hv();
  ca->call_pending = 1;
  hv.svsm_rax = rax;
  hv.svsm_rcx = rcx;
  sev_vmgexit();
  *old_pending = ca->call_pending;
  ca->call_pending = 0;
  return hv.svsm_rax;
}

u64 sev_irq_save() {
  FakeHypervisor &hv = fake_hv();
  u64 flags = hv.irq_enabled ? 0x202 : 0x2;
  hv.irq_enabled = false;
  return flags;
}

void sev_irq_restore(u64 flags) {
  // Only turns interrupts on: if they were off at the save, they simply stay off.
  if (flags & 0x200) fake_hv().irq_enabled = true;
}

u64 sev_xgetbv(u32) { return fake_hv().xcr0; }

u64 sev_read_through_cr3(u64 new_cr3, const u64 *p) {
  fake_hv().cr3_probes.push_back(new_cr3);
  // Inverting every bit guarantees a mismatch whatever value the caller compares with.
  return fake_hv().cbit_mismatch ? ~*p : *p;
}

void sev_cbit_mismatch_halt() { throw CbitHalted{}; }
}
