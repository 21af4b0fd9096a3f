// TDX guest support: port I/O through TDG.VP.VMCALL<Instruction.IO>, the hook
// swap that installs it, and page acceptance with TDG.MEM.PAGE.ACCEPT.
#include "coco/tdx.h"

#include "decompressor/console.h"
#include "decompressor/cpufeature.h"
#include "decompressor/string.h"

namespace {
constexpr u64 k4K = 0x1000, k2M = 0x200000, k1G = 0x40000000;

// Returns the hypervisor's status. R11 carries the request in and the data out, so *read is
// meaningful only when the status is 0.
u64 port_io(u64 size, u64 write, u16 port, u64 value, u64 *read) {
  tdx_module_args a{};
  a.r11 = TDVMCALL_INSTRUCTION_IO;
  a.r12 = size;
  a.r13 = write;
  a.r14 = port;
  a.r15 = value;
  u64 status = issue_tdvmcall(&a);
  if (read) *read = a.r11;
  return status;
}

bool page_accept(u64 address_and_level) {
  tdx_module_args a{};
  // The page level fits in the low bits because the address is at least 4 KiB aligned.
  a.rcx = address_and_level;
  return tdcall_plain(TDG_MEM_PAGE_ACCEPT, &a) == 0;
}
}  // namespace

bool tdx_signature_present() {
  u32 eax, regs[3];
  // The signature is compared in EBX, EDX, ECX order, hence the swapped last two indices.
  cpuid_query(TDX_CPUID_LEAF, 0, &eax, &regs[0], &regs[2], &regs[1]);
  return boot_memcmp(regs, TDX_SIGNATURE, 12) == 0;
}

extern "C" {
void tdvmcall_fatal() { boot_fatal("TDVMCALL failed. TDX module bug?"); }

u64 issue_tdvmcall(tdx_module_args *args) {
  args->rcx = TDVMCALL_SHARED_REGS;
  // A nonzero TDCALL result is fatal; a refusal by the hypervisor arrives in R10 and is left to
  // the caller.
  if (tdcall_full_record(TDG_VP_VMCALL, args)) tdvmcall_fatal();
  return args->r10;
}

u8 tdvmcall_in_byte(u16 port) {
  u64 v;
  // A failed read yields all ones, like a port with no device.
  return port_io(1, 0, port, 0, &v) ? 0xff : (u8)v;
}

void tdvmcall_out_byte(u8 value, u16 port) { (void)port_io(1, 1, port, value, nullptr); }

void tdvmcall_out_word(u16 value, u16 port) { (void)port_io(2, 1, port, value, nullptr); }

void tdx_switch_port_io() {
  if (!tdx_signature_present()) return;
  port_io_hooks.in8 = tdvmcall_in_byte;
  port_io_hooks.out8 = tdvmcall_out_byte;
  port_io_hooks.out16 = tdvmcall_out_word;
}

// Takes the largest page that fits: 0x1ff000 to 0x401000 goes as 4 KiB, 2 MiB, 4 KiB. On false,
// pages before the failing one stay accepted.
bool accept_range_tdx(u64 start, u64 end) {
  while (start < end) {
    const u64 left = end - start;
    if (start % k1G == 0 && left >= k1G && page_accept(start | TDX_PAGE_LEVEL_1G)) {
      start += k1G;
      continue;
    }
    // A failed 1 GiB request falls back to 2 MiB at the same address.
    if (start % k2M == 0 && left >= k2M) {
      if (page_accept(start | TDX_PAGE_LEVEL_2M)) {
        start += k2M;
        continue;
      }
    } else if (start % k4K != 0 || left < k4K) {
      return false;
    }
    // Also reached after a refused 2 MiB request; start then loses its 2 MiB alignment, so the
    // next 511 pages go singly too.
    if (!page_accept(start | TDX_PAGE_LEVEL_4K)) return false;
    start += k4K;
  }
  return true;
}
}
