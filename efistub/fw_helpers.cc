// Configuration-table lookup in the live system table, the soft-reserved
// switch and the key wait with a time-out. Under boot services, every call
// through the firmware-call layer.
#include "efistub/fw_helpers.h"

#include "decompressor/string.h"
#include "efistub/firmware_call.h"

extern "C" {
// Looks up configuration tables and waits for a key through the live system table, whose fields
// are read at the width of the running firmware. The key wait builds on a timer event that it
// creates, arms, waits on beside the console's key event, and closes again. The soft-reserve
// switch is one global byte, zero until something sets it.
u8 cmdline_nosoftreserve;
}

u64 find_config_table(efi_guid_t guid) {
  u64 st = efi_system_table();
  u32 count = efi_table_read32(st, EFI_ST(nr_tables));
  u64 tables = efi_table_read(st, EFI_ST(tables));
  // The array stride differs between the two entry layouts, so the index is applied after the
  // cast; with a count of 0 the array is not touched.
  for (u32 i = 0; i < count; i++) {
    if (firmware_is_64bit) {
      const auto *e = reinterpret_cast<const efi_config_table_64_t *>((uintptr_t)tables) + i;
      if (!boot_memcmp(&e->guid, &guid, sizeof guid)) return e->table;
    } else {
      const auto *e = reinterpret_cast<const efi_config_table_32_t *>((uintptr_t)tables) + i;
      if (!boot_memcmp(&e->guid, &guid, sizeof guid)) return e->table;
    }
  }
  return 0;
}

bool honour_soft_reserved() { return !cmdline_nosoftreserve; }

efi_status_t await_key_press(u64 usecs, efi_input_key_t *key) {
  u64 con_in = efi_table_read(efi_system_table(), EFI_ST(con_in));
  if (!con_in) return EFI_UNSUPPORTED;

  u64 timer = 0;
  efi_status_t status = boot_service_call(EFI_BS(create_event), EVT_TIMER, (u64)0, nullptr, nullptr, efi_out(&timer));
  if (efi_is_error(status)) return status;

  // SetTimer counts in units of 100 ns, hence the factor 10: 1000 microseconds become 10000.
  status = boot_service_call(EFI_BS(set_timer), timer, EFI_TIMER_RELATIVE, efi_u64{usecs * 10});
  if (!efi_is_error(status)) {
    // The event array holds firmware-sized handles.
    u64 key_event = efi_table_read(con_in, EFI_SLOT(efi_simple_text_input, wait_for_key));
    u64 events64[2] = {key_event, timer};
    u32 events32[2] = {(u32)key_event, (u32)timer};
    const void *events = firmware_is_64bit ? static_cast<const void *>(events64) : events32;
    u64 index = 0;
    status = boot_service_call(EFI_BS(wait_for_event), (u64)2, events, efi_out(&index));
    if (!efi_is_error(status)) {
      // The index follows the order of the event array: 0 is the key, 1 the timer.
      if (index == 0)
        status = protocol_call(con_in, EFI_SLOT(efi_simple_text_input, read_keystroke), con_in, key);
      else
        status = EFI_TIMEOUT;
    }
  }
  (void)boot_service_call(EFI_BS(close_event), timer);
  return status;
}
