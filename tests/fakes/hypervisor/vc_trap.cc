// Trap mode: CPUID and port I/O through the real #VC handlers.
#include "fakes/hypervisor/vc_trap.h"

#include <boot/coco/sev_defs.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "coco/vc_handlers.h"
#include "decompressor/console.h"
#include "fakes/cpu/fake_cpu.h"

namespace {
// The hooks installed below have plain function signatures with no room for a stage, so they read
// it from here. One value serves the whole process.
VcStage trap_stage = VcStage::Early;

// Compares ip afterwards with the expected next instruction: a 2-byte cpuid started at ip 0 must
// return with ip 2. Anything else aborts the test.
pt_regs run_expecting(const u8 *bytes, size_t length, pt_regs regs, u64 exit_code) {
  pt_regs out = vc_trap_run(trap_stage, bytes, length, regs, exit_code);
  if (out.ip != regs.ip + length) {
    std::fprintf(stderr, "vc trap: the handler did not step over the instruction\n");
    std::abort();
  }
  return out;
}

// The instruction bytes live in a buffer so that ip can point at them.
struct Insn {
  u8 bytes[16];
  size_t length;
};

pt_regs port_frame(u16 port, u64 ax) {
  pt_regs r = {};
  r.dx = port;
  r.ax = ax;
  return r;
}

u8 trap_in8(u16 port) {
  static Insn in_al_dx = {{0xec}, 1};
  return (u8)run_expecting(in_al_dx.bytes, in_al_dx.length, port_frame(port, 0), VMEXIT_IOIO).ax;
}
void trap_out8(u8 value, u16 port) {
  static Insn out_dx_al = {{0xee}, 1};
  run_expecting(out_dx_al.bytes, out_dx_al.length, port_frame(port, value), VMEXIT_IOIO);
}
// The 0x66 prefix narrows 0xef to 16 bits; without it the same opcode would write all of eax.
void trap_out16(u16 value, u16 port) {
  static Insn out_dx_ax = {{0x66, 0xef}, 2};
  run_expecting(out_dx_ax.bytes, out_dx_ax.length, port_frame(port, value), VMEXIT_IOIO);
}

cpuid_regs trap_cpuid(u32 leaf, u32 subleaf) {
  static Insn cpuid = {{0x0f, 0xa2}, 2};
  pt_regs r = {};
  r.ax = leaf;
  r.cx = subleaf;
  pt_regs out = run_expecting(cpuid.bytes, cpuid.length, r, VMEXIT_CPUID);
  return {(u32)out.ax, (u32)out.bx, (u32)out.cx, (u32)out.dx};
}
}  // namespace

pt_regs vc_trap_run(VcStage stage, const u8 *bytes, size_t length, pt_regs regs, u64 exit_code) {
  // The handler copies 15 bytes from ip: give it a full buffer.
  static u8 text[32];
  // Filling with nop gives the bytes after the instruction a defined value, also when an earlier,
  // longer one used this static buffer. length must not exceed its 32 bytes.
  std::memset(text, 0x90, sizeof text);
  std::memcpy(text, bytes, length);
  u64 base = reinterpret_cast<u64>(text);
  u64 ip = regs.ip;
  regs.ip = base;
  // orig_ax is the frame's error-code slot, which for a #VC carries the exit code.
  regs.orig_ax = exit_code;
  if (stage == VcStage::Early)
    vc_cpuid_handler_early(&regs, exit_code);
  else
    vc_emulate_handler(&regs, exit_code);
  // Moves ip back to the caller's address while keeping the handler's advance: base + 2 becomes ip
  // + 2.
  regs.ip = regs.ip - base + ip;
  return regs;
}

void vc_trap_enable(VcStage stage) {
  trap_stage = stage;
  fake_cpu().cpuid_trap = trap_cpuid;
  if (stage == VcStage::Full) {
    port_io_hooks.in8 = trap_in8;
    port_io_hooks.out8 = trap_out8;
    port_io_hooks.out16 = trap_out16;
  }
}

void vc_trap_disable() {
  fake_cpu().cpuid_trap = nullptr;
  port_io_use_native();
}
