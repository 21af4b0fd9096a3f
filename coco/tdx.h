// TDX guest support: TDCALL wrappers, port I/O by hypercall and memory
// acceptance. 64-bit mode, boot processor.
#pragma once

#include <boot/coco/tdx.h>

extern "C" {
// Load RAX = leaf and RCX, RDX, R8..R11 from the record, execute TDCALL.
u64 tdcall_plain(u64 leaf, tdx_module_args *args);
// As tdcall_plain, then store RCX, RDX, R8..R11 back.
u64 tdcall_readback(u64 leaf, tdx_module_args *args);
// All thirteen registers in and out; RCX, RDX, R8..R11, RDI cleared on return.
u64 tdcall_full_record(u64 leaf, tdx_module_args *args);

u64 issue_tdvmcall(tdx_module_args *args);
[[noreturn]] void tdvmcall_fatal();
u8 tdvmcall_in_byte(u16 port);
void tdvmcall_out_byte(u8 value, u16 port);
void tdvmcall_out_word(u16 value, u16 port);
void tdx_switch_port_io();
// Accepts [start, end) with the largest page sizes that fit; false when a
// 4 KiB request fails or the range is not in whole 4 KiB pages.
[[nodiscard]] bool accept_range_tdx(u64 start, u64 end);
}

// True when CPUID leaf 0x21 carries the TDX signature.
bool tdx_signature_present();
