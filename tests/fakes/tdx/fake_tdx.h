// Fake TDX module for host tests: the TDCALL instruction of coco/tdcall.S
// (built with TDCALL_HOOK) traps here with every general register; the fake
// answers page acceptance per page level and port I/O from a port space.
#pragma once

#include <boot/types.h>

#include <functional>
#include <map>
#include <set>
#include <vector>

struct TdxRegs {
  u64 rax, rbx, rcx, rdx, rsi, rdi, r8, r9, r10, r11, r12, r13, r14, r15;
};

struct FakeTdx {
  std::vector<TdxRegs> calls;                 // registers at each TDCALL
  std::vector<u64> accept_requests;           // RCX of each TDG.MEM.PAGE.ACCEPT
  std::set<u64> refuse;                       // RCX values to refuse
  std::map<u16, u8> ports;                    // port space for reads
  std::vector<std::pair<u16, u64>> port_writes;
  u64 host_status = 0;                        // R10 of the host's answer
  u64 vmcall_status = 0;                      // TDCALL status of leaf 0
  // Optional override: runs after the default handling, may edit registers.
  std::function<void(TdxRegs &)> tamper;
  void reset() { *this = FakeTdx{}; }
};

FakeTdx &fake_tdx();
