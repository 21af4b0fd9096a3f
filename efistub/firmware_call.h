// The EFI stub's one way of calling firmware: directly on 64-bit firmware
// (ms_abi), through the 64-to-32-bit call gate on 32-bit firmware (mixed
// mode). Runs under boot services; every status is held in the 64-bit form.
#pragma once

#include <boot/efi/efi.h>

#include <type_traits>

extern "C" {
// 1: 64-bit firmware, called directly; 0: mixed mode. Initialised data, so
// the handover entries' BSS clear keeps it.
extern u8 firmware_is_64bit;
// The system table in the firmware's layout (efi_system_table_64_t or _32_t).
extern void *stub_system_table;

// Firmware state saved by the 32-bit entries and loaded by the gate.
struct BOOT_PACKED firmware_desc_reg {
  u16 limit;
  u64 base;
};
extern firmware_desc_reg firmware_gdtr, firmware_idtr;
extern u16 firmware_cs, firmware_ds;
extern u32 firmware_esp;

// The call gate (efistub/gate32.S): calls the 32-bit firmware function at
// `function` with eight 32-bit stack slots; the status is in the low half.
u64 enter_firmware_32bit(u32 function, u32 a1, u32 a2, u32 a3, u32 a4, u32 a5, u32 a6, u32 a7,
                         u32 a8);
}

// A 32-bit firmware status in the 64-bit form: bit 31 moves to bit 63.
constexpr efi_status_t efi_status_widen(u32 s) {
  return (u64)(s & 0x7fffffffu) | ((u64)(s >> 31) << 63);
}
// A 64-bit status for 32-bit firmware: low half OR high half.
constexpr u32 efi_status_fold(efi_status_t s) { return (u32)s | (u32)(s >> 32); }

// Arguments in UEFI order. Pointers, handles, UINTN and 32-bit values take
// one 32-bit slot in mixed mode; values 64-bit by type are wrapped in
// efi_u64 and take two (low half first); pointer- or UINTN-sized
// out-parameters are wrapped in efi_out, which clears their upper half
// before a mixed-mode call because 32-bit firmware writes only the lower.
struct efi_u64 {
  u64 value;
};
struct efi_out {
  void *where;  // an 8-byte variable of the stub
  template <typename T>
  efi_out(T *p) : where(p) {
    static_assert(sizeof(T) == 8, "out-parameter must be a 64-bit variable");
  }
};

struct efi_arg {
  u64 value;
  u8 kind;  // EFI_ARG_*
};
inline constexpr u8 EFI_ARG_NATIVE = 0, EFI_ARG_WIDE = 1, EFI_ARG_OUT = 2;
inline constexpr unsigned EFI_MAX_ARG_SLOTS = 8;

namespace efi_detail {
inline efi_arg to_arg(efi_u64 v) { return {v.value, EFI_ARG_WIDE}; }
inline efi_arg to_arg(efi_out o) { return {(u64)(uintptr_t)o.where, EFI_ARG_OUT}; }
inline efi_arg to_arg(const volatile void *p) { return {(u64)(uintptr_t)p, EFI_ARG_NATIVE}; }
inline efi_arg to_arg(decltype(nullptr)) { return {0, EFI_ARG_NATIVE}; }
template <typename T>
  requires(std::is_integral_v<T> || std::is_enum_v<T>)
inline efi_arg to_arg(T v) {
  static_assert(sizeof(T) <= 8);
  return {(u64)v, EFI_ARG_NATIVE};
}
template <typename T>
constexpr unsigned slots_of() {
  return std::is_same_v<T, efi_u64> ? 2 : 1;
}
}  // namespace efi_detail

// Calls the firmware function at `function` (a 64-bit function address, or a
// 32-bit one in mixed mode) with `n` marshalled arguments.
efi_status_t efi_call_args(u64 function, const efi_arg *args, unsigned n);

template <typename... A>
efi_status_t efi_call(u64 function, A... a) {
  static_assert((0u + ... + efi_detail::slots_of<A>()) <= EFI_MAX_ARG_SLOTS, "too many arguments");
  const efi_arg args[sizeof...(A) + 1] = {efi_detail::to_arg(a)..., {0, 0}};
  return efi_call_args(function, args, sizeof...(A));
}

// A pointer-sized field at `slot` of the firmware table at `table`
// (zero-extended from 32 bits in mixed mode).
u64 efi_table_read(u64 table, efi_slot slot);
// A 32-bit field that sits at the same offsets in both layouts' terms.
u32 efi_table_read32(u64 table, efi_slot slot);

u64 efi_system_table();  // stub_system_table as an address
u64 efi_boot_services();
u64 efi_runtime_services();

// A boot service, a runtime service, or a protocol function read from the
// interface's own table (the caller passes the interface as the first
// argument where the protocol takes one).
template <typename... A>
efi_status_t boot_service_call(efi_slot slot, A... a) {
  return efi_call(efi_table_read(efi_boot_services(), slot), a...);
}
template <typename... A>
efi_status_t runtime_service_call(efi_slot slot, A... a) {
  return efi_call(efi_table_read(efi_runtime_services(), slot), a...);
}
template <typename... A>
efi_status_t protocol_call(u64 interface, efi_slot slot, A... a) {
  return efi_call(efi_table_read(interface, slot), a...);
}

#define EFI_BS(member) EFI_SLOT(efi_boot_services, member)
#define EFI_RT(member) EFI_SLOT(efi_runtime_services, member)
#define EFI_ST(member) EFI_SLOT(efi_system_table, member)

// Exit(handle, status, 0, null) (status folded in mixed mode); halts should
// Exit return.
[[noreturn]] void return_to_firmware(u64 image_handle, efi_status_t status);
