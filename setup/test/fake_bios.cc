// Fake BIOS, port bus and low memory for the setup program's host tests.
#include "setup/test/fake_bios.h"

#include <cstring>
#include <stdexcept>

#include "fakes/cpu/fake_cpu.h"
#include "setup/cpu.h"
#include "setup/far.h"

extern "C" {
// Stands in for the hardware and real-mode state that the setup code reaches, so that it can run
// as a host process. BIOS calls and port accesses end up in one shared FakeBios; a test calls its
// reset() first, because that installs the port hooks and clears what the last test left.
u8 rm_fake_low_memory[0x110000];
u16 rm_fake_ds, rm_fake_fs, rm_fake_gs;
alignas(16) char setup_end[0x10000];
rm_addr rm_heap_next, rm_heap_end;

void bios_int_call(u8 int_no, const bios_regs *in, bios_regs *out) {
  FakeBios &f = fake_bios();
  bios_regs r = *in;
  // Logged before the handler changes r, so tests see the request and not the answer.
  f.calls.push_back({int_no, r});
  if (int_no == 0x10 && r.ah == 0x0e)
    f.screen += (char)r.al;
  else if (f.handler)
    f.handler(int_no, r);
  // Working on the copy r lets a caller pass one object as both in and out.
  if (out) *out = r;
}

void realmode_halt() { throw std::runtime_error("halted"); }

int rm_eflags_bit_toggles(u32 mask) {
  if (mask == FLAGS_ID) return fake_cpu().cpuid_present;
  if (mask == FLAGS_AC) return fake_bios().ac_toggles;
  return 0;
}
}

namespace {
u8 fake_in8(u16 port) { return fake_bios().in8(port); }
void fake_out8(u8 v, u16 port) {
  fake_bios().port_writes.push_back({port, v, false});
  if (fake_bios().on_out8) fake_bios().on_out8(port, v);
}
void fake_out16(u16 v, u16 port) { fake_bios().port_writes.push_back({port, v, true}); }
}  // namespace

FakeBios &fake_bios() {
  static FakeBios f;
  return f;
}

void FakeBios::reset() {
  *this = FakeBios{};
  std::memset(&setup_boot_params, 0, sizeof setup_boot_params);
  std::memset(rm_fake_low_memory, 0, sizeof rm_fake_low_memory);
  rm_fake_ds = 0x1000;
  rm_fake_fs = rm_fake_gs = 0;
  rm_heap_next = rm_heap_end = (rm_addr)setup_end;
  rm_serial_port_base = 0;
  rm_port_io_hooks = {fake_in8, fake_out8, fake_out16};
}
