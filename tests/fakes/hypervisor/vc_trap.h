// Trap mode of the fake SEV platform: the fake processor's CPUID and the
// decompressor's port-I/O hooks raise a #VC that runs the real handler of a
// stage (real decoder, real GHCB code) against the fake hypervisor, as an
// SEV-ES guest's processor would.
#pragma once

#include <boot/types.h>

#include <cstddef>

#include "decompressor/idt.h"

enum class VcStage { Early, Full };

// CPUID traps into the stage's handler; for the full stage the port hooks
// (in8/out8/out16) trap too.
void vc_trap_enable(VcStage stage);
void vc_trap_disable();

// One #VC on `bytes` (the instruction at ip) with the given frame.
pt_regs vc_trap_run(VcStage stage, const u8 *bytes, size_t length, pt_regs regs, u64 exit_code);
