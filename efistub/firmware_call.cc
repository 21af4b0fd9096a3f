// The firmware-call layer of the EFI stub: argument marshalling for 64-bit
// firmware (ms_abi, arguments as they are) and for 32-bit firmware through
// the call gate, status widening and folding, table reads in either layout.
// Long mode under boot services.
#include "efistub/firmware_call.h"

#include <boot/hw.h>

extern "C" {
// Initialised data: the handover entries clear the BSS after the 32-bit
// entries have written these.
__attribute__((section(".data"))) u8 firmware_is_64bit = 1;
__attribute__((section(".data"))) firmware_desc_reg firmware_gdtr = {};
__attribute__((section(".data"))) firmware_desc_reg firmware_idtr = {};
__attribute__((section(".data"))) u16 firmware_cs = 0;
__attribute__((section(".data"))) u16 firmware_ds = 0;
__attribute__((section(".data"))) u32 firmware_esp = 0;
void *stub_system_table;
}

namespace {
using efi_fn64 = efi_status_t(EFIAPI *)(u64, u64, u64, u64, u64, u64, u64, u64);

efi_status_t call_native(u64 function, const efi_arg *args, unsigned n) {
  u64 v[EFI_MAX_ARG_SLOTS] = {};
  for (unsigned i = 0; i < n && i < EFI_MAX_ARG_SLOTS; i++) v[i] = args[i].value;
  // Extra register and stack arguments are harmless under ms_abi: the
  // caller owns the argument area.
  return reinterpret_cast<efi_fn64>(function)(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
}

efi_status_t call_mixed(u64 function, const efi_arg *args, unsigned n) {
  u32 s[EFI_MAX_ARG_SLOTS] = {};
  unsigned k = 0;
  for (unsigned i = 0; i < n; i++) {
    const efi_arg &a = args[i];
    unsigned need = a.kind == EFI_ARG_WIDE ? 2 : 1;
    if (k + need > EFI_MAX_ARG_SLOTS) return EFI_INVALID_PARAMETER;
    switch (a.kind) {
      case EFI_ARG_WIDE:
        s[k++] = (u32)a.value;
        s[k++] = (u32)(a.value >> 32);
        break;
      case EFI_ARG_OUT:
        // The firmware writes 4 bytes; the stub reads 8.
        __builtin_memset(reinterpret_cast<u8 *>((uintptr_t)a.value) + 4, 0, 4);
        s[k++] = (u32)a.value;
        break;
      default:
        s[k++] = (u32)a.value;
        break;
    }
  }
  u64 r = enter_firmware_32bit((u32)function, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]);
  return efi_status_widen((u32)r);
}
}  // namespace

efi_status_t efi_call_args(u64 function, const efi_arg *args, unsigned n) {
  return firmware_is_64bit ? call_native(function, args, n) : call_mixed(function, args, n);
}

u64 efi_table_read(u64 table, efi_slot slot) {
  const u8 *t = reinterpret_cast<const u8 *>((uintptr_t)table);
  if (firmware_is_64bit) {
    u64 v;
    __builtin_memcpy(&v, t + slot.off64, 8);
    return v;
  }
  u32 v;
  __builtin_memcpy(&v, t + slot.off32, 4);
  return v;
}

u32 efi_table_read32(u64 table, efi_slot slot) {
  const u8 *t = reinterpret_cast<const u8 *>((uintptr_t)table);
  u32 v;
  __builtin_memcpy(&v, t + (firmware_is_64bit ? slot.off64 : slot.off32), 4);
  return v;
}

u64 efi_system_table() { return (u64)(uintptr_t)stub_system_table; }
u64 efi_boot_services() { return efi_table_read(efi_system_table(), EFI_ST(boottime)); }
u64 efi_runtime_services() { return efi_table_read(efi_system_table(), EFI_ST(runtime)); }

void return_to_firmware(u64 image_handle, efi_status_t status) {
  u64 passed = firmware_is_64bit ? status : efi_status_fold(status);
  (void)boot_service_call(EFI_BS(exit), image_handle, passed, (u64)0, nullptr);
  hw_halt_forever();
}
