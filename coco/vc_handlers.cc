// #VC handlers of the two 64-bit stages: the early one answers CPUID from
// the SNP table or the MSR protocol; the full one decodes the instruction
// and serves CPUID, RDTSC, RDTSCP and port I/O (string forms included)
// through the GHCB page. Long mode, identity-mapped, interrupts off; called
// by the entry stubs with the interrupted frame.
#include "coco/vc_handlers.h"

#include <boot/hw.h>
#include <boot/coco/sev_defs.h>

#include "coco/ghcb.h"
#include "coco/sev_cpuid.h"
#include "decompressor/idt.h"

namespace {
constexpr u64 FLAGS_DF = 1ull << 10;

[[noreturn]] void cannot_handle() { ghcb_msr_terminate(REASON_SET_GENERAL, REASON_GENERAL_REQUEST); }

void set_cpuid_result(pt_regs *regs, const cpuid_leaf &leaf) {
  regs->ax = leaf.eax;
  regs->bx = leaf.ebx;
  regs->cx = leaf.ecx;
  regs->dx = leaf.edx;
}

// A hypervisor that hides SEV from the guest's CPUID is not believed.
bool sev_leaves_plausible(const cpuid_leaf &leaf) {
  if (leaf.fn == 0x80000000 && leaf.eax < CPUID_SEV_LEAF) return false;
  if (leaf.fn == CPUID_SEV_LEAF && !(leaf.eax & CPUID_SEV_EAX_SEV)) return false;
  return true;
}

bool opcode_is(const insn &in, u8 b0, u8 b1) {
  return in.opcode.nbytes == 2 && in.opcode.bytes[0] == b0 && in.opcode.bytes[1] == b1;
}

void vc_handle_cpuid(ghcb *g, es_em_ctxt *ctxt) {
  pt_regs *regs = ctxt->regs;
  if (!opcode_is(ctxt->insn, 0x0f, 0xa2)) cannot_handle();
  cpuid_leaf leaf = {(u32)regs->ax, (u32)regs->cx, 0, 0, 0, 0};
  int r = cpuid_from_table(g, ctxt, &leaf);
  if (r == 0) {
    set_cpuid_result(regs, leaf);
    return;
  }
  if (r != CPUID_ENOTABLE) cannot_handle();
  GHCB_SET(g, rax, regs->ax);
  GHCB_SET(g, rcx, regs->cx);
  GHCB_SET(g, xcr0, sev_current_xcr0());
  if (ghcb_exit_call(g, ctxt, VMEXIT_CPUID, 0, 0) != ES_OK || !GHCB_VALID(g, rax) || !GHCB_VALID(g, rbx) ||
      !GHCB_VALID(g, rcx) || !GHCB_VALID(g, rdx))
    cannot_handle();
  regs->ax = g->save.rax;
  regs->bx = g->save.rbx;
  regs->cx = g->save.rcx;
  regs->dx = g->save.rdx;
}

void vc_handle_rdtsc(ghcb *g, es_em_ctxt *ctxt, u64 exit_code) {
  pt_regs *regs = ctxt->regs;
  bool rdtscp = exit_code == VMEXIT_RDTSCP;
  bool fits = rdtscp ? opcode_is(ctxt->insn, 0x0f, 0x01) && ctxt->insn.modrm.nbytes == 1 &&
                           (u8)ctxt->insn.modrm.value == 0xf9
                     : opcode_is(ctxt->insn, 0x0f, 0x31);
  if (!fits) cannot_handle();
  if (ghcb_exit_call(g, ctxt, exit_code, 0, 0) != ES_OK || !GHCB_VALID(g, rax) || !GHCB_VALID(g, rdx) ||
      (rdtscp && !GHCB_VALID(g, rcx)))
    cannot_handle();
  regs->ax = g->save.rax;
  regs->dx = g->save.rdx;
  if (rdtscp) regs->cx = g->save.rcx;
}

// IOIO exit information (AMD64 APM vol. 2, "IOIO Intercept Information").
constexpr u64 IOIO_TYPE_IN = 1u << 0;
constexpr u64 IOIO_STR = 1u << 2;
constexpr u64 IOIO_REP = 1u << 3;
constexpr u64 IOIO_DATA_8 = 1u << 4, IOIO_DATA_16 = 1u << 5, IOIO_DATA_32 = 1u << 6;
constexpr u64 IOIO_ADDR_16 = 1u << 7, IOIO_ADDR_32 = 1u << 8, IOIO_ADDR_64 = 1u << 9;
constexpr u64 IOIO_SEG_DS = 3u << 10;

// False for an opcode that is no port instruction.
bool ioio_exit_info(const es_em_ctxt *ctxt, u64 *info_out) {
  const insn &in = ctxt->insn;
  u8 op = in.opcode.bytes[0];
  bool string = op >= 0x6c && op <= 0x6f;
  bool imm_port = op >= 0xe4 && op <= 0xe7;
  bool dx_port = op >= 0xec && op <= 0xef;
  if (in.opcode.nbytes != 1 || !(string || imm_port || dx_port)) return false;

  u64 info = 0;
  if (!(op & 2)) info |= IOIO_TYPE_IN;  // 6C/6D, E4/E5, EC/ED
  if (string) info |= IOIO_STR;
  for (int i = 0; i < 4; i++)
    if (in.prefixes.bytes[i] == 0xf2 || in.prefixes.bytes[i] == 0xf3) info |= IOIO_REP;
  if (!(op & 1))
    info |= IOIO_DATA_8;
  else
    info |= in.opnd_bytes == 2 ? IOIO_DATA_16 : IOIO_DATA_32;
  info |= in.addr_bytes == 2 ? IOIO_ADDR_16 : in.addr_bytes == 4 ? IOIO_ADDR_32 : IOIO_ADDR_64;
  if (op == 0x6e || op == 0x6f) info |= IOIO_SEG_DS;
  // The immediate port is an unsigned byte (the decoder sign-extends it).
  u64 port = imm_port ? in.immediate.bytes[0] : (u16)ctxt->regs->dx;
  *info_out = info | port << 16;
  return true;
}

u32 ioio_size(u64 info) { return info & IOIO_DATA_8 ? 1 : info & IOIO_DATA_16 ? 2 : 4; }

void copy_bytes(volatile u8 *dst, const volatile u8 *src, u32 n) {
  for (u32 i = 0; i < n; i++) dst[i] = src[i];
}

void vc_handle_ioio(ghcb *g, es_em_ctxt *ctxt) {
  pt_regs *regs = ctxt->regs;
  u64 info;
  if (!ioio_exit_info(ctxt, &info)) cannot_handle();
  u32 size = ioio_size(info);
  u64 mask = size == 4 ? 0xffffffffull : (1ull << (8 * size)) - 1;

  if (!(info & IOIO_STR)) {
    GHCB_SET(g, rax, (info & IOIO_TYPE_IN) ? 0 : regs->ax & mask);
    if (ghcb_exit_call(g, ctxt, VMEXIT_IOIO, info, 0) != ES_OK) cannot_handle();
    if (info & IOIO_TYPE_IN) {
      if (!GHCB_VALID(g, rax)) cannot_handle();
      u64 value = g->save.rax & mask;
      regs->ax = size == 4 ? value : (regs->ax & ~mask) | value;
    }
    regs->ip += ctxt->insn.length;
    return;
  }

  bool rep = info & IOIO_REP;
  bool down = regs->flags & FLAGS_DF;
  // The whole count register, so that a count of 2^32 or more is served in
  // passes like any other instead of stalling at zero low bits.
  u64 count = 1;
  if (rep) count = regs->cx < GHCB_SHARED_BUF_SIZE / size ? regs->cx : GHCB_SHARED_BUF_SIZE / size;
  u64 step = (u64)size;
  bool in = info & IOIO_TYPE_IN;
  if (!in)
    for (u64 i = 0; i < count; i++)
      copy_bytes(g->shared_buffer + i * step,
                 reinterpret_cast<volatile u8 *>(down ? regs->si - i * step : regs->si + i * step), size);
  GHCB_SET(g, sw_scratch, hw_virt_to_phys(g->shared_buffer));
  if (ghcb_exit_call(g, ctxt, VMEXIT_IOIO, info, count) != ES_OK) cannot_handle();
  if (in)
    for (u64 i = 0; i < count; i++)
      copy_bytes(reinterpret_cast<volatile u8 *>(down ? regs->di - i * step : regs->di + i * step),
                 g->shared_buffer + i * step, size);
  u64 moved = count * step;
  u64 &index = in ? regs->di : regs->si;
  index = down ? index - moved : index + moved;
  if (rep) regs->cx -= count;
  // With counts left the instruction runs again, raises #VC again and the
  // next pass continues where this one stopped.
  if (!rep || regs->cx == 0) regs->ip += ctxt->insn.length;
}
}  // namespace

extern "C" {
void vc_cpuid_handler_early(pt_regs *regs, u64 exit_code) {
  auto *ip = reinterpret_cast<const volatile u8 *>(regs->ip);
  if (ip[0] != 0x0f || ip[1] != 0xa2 || exit_code != VMEXIT_CPUID) cannot_handle();
  cpuid_leaf leaf = {(u32)regs->ax, (u32)regs->cx, 0, 0, 0, 0};
  int r = cpuid_from_table(nullptr, nullptr, &leaf);
  if (r == CPUID_ENOTABLE) r = cpuid_via_msr_protocol(&leaf);
  if (r) cannot_handle();
  if (!sev_leaves_plausible(leaf)) cannot_handle();
  set_cpuid_result(regs, leaf);
  regs->ip += 2;
}

void vc_emulate_handler(pt_regs *regs, u64 exit_code) {
  if (!active_ghcb && !prepare_boot_ghcb()) cannot_handle();
  ghcb *g = active_ghcb;
  g->save.sw_exit_code = 0;
  ghcb_clear_valid(g);

  es_em_ctxt ctxt;
  __builtin_memset(&ctxt, 0, sizeof(ctxt));
  ctxt.regs = regs;
  if (exit_code >= VMEXIT_EXCP_BASE && exit_code <= VMEXIT_EXCP_LAST) cannot_handle();

  u8 bytes[INSN_MAX_LENGTH];
  copy_bytes(bytes, reinterpret_cast<const volatile u8 *>(regs->ip), sizeof(bytes));
  if (decode_instruction(&ctxt.insn, bytes, sizeof(bytes), INSN_MODE_64)) cannot_handle();
  if (scan_prefixes(&ctxt.insn)) cannot_handle();

  switch (exit_code) {
    case VMEXIT_CPUID:
      vc_handle_cpuid(g, &ctxt);
      break;
    case VMEXIT_RDTSC:
    case VMEXIT_RDTSCP:
      vc_handle_rdtsc(g, &ctxt, exit_code);
      break;
    case VMEXIT_IOIO:
      vc_handle_ioio(g, &ctxt);
      return;  // advances ip itself
    default:
      cannot_handle();
  }
  regs->ip += ctxt.insn.length;
}
}
