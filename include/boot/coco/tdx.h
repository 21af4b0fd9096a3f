// TDX module call records and constants (Intel TDX Module ABI: TDCALL leaves
// TDG.VP.VMCALL and TDG.MEM.PAGE.ACCEPT; GHCI: Instruction.IO).
#pragma once

#include <boot/types.h>

// The registers of one TDCALL, each field the same-named register.
struct tdx_module_args {
  u64 rcx, rdx, r8, r9, r10, r11, r12, r13, r14, r15, rbx, rdi, rsi;
};
static_assert(sizeof(tdx_module_args) == 104);
static_assert(offsetof(tdx_module_args, r10) == 32);
static_assert(offsetof(tdx_module_args, r12) == 48);
static_assert(offsetof(tdx_module_args, rbx) == 80);
static_assert(offsetof(tdx_module_args, rsi) == 96);

inline constexpr u64 TDG_VP_VMCALL = 0;
inline constexpr u64 TDG_MEM_PAGE_ACCEPT = 6;
// Registers exposed to the host: RDX, RBX, RSI, RDI and R8..R15.
inline constexpr u64 TDVMCALL_SHARED_REGS = 0xffcc;
inline constexpr u64 TDVMCALL_INSTRUCTION_IO = 30;
inline constexpr u64 TDX_PAGE_LEVEL_4K = 0, TDX_PAGE_LEVEL_2M = 1, TDX_PAGE_LEVEL_1G = 2;
inline constexpr u32 TDX_CPUID_LEAF = 0x21;
// "IntelTDX    " in EBX, EDX, ECX order.
inline constexpr char TDX_SIGNATURE[] = "IntelTDX    ";
