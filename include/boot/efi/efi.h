// UEFI types used by the EFI stub and the decompressor: status codes, GUIDs,
// the system table, boot and runtime services, configuration-table entries
// and the text protocols, each in its 64-bit and its 32-bit layout (UEFI
// Specification 2.10, sections 4.3-4.5 and 12). Fixed-width fields only.
#pragma once

#include <boot/types.h>

// Calling convention of every 64-bit firmware function.
#define EFIAPI __attribute__((ms_abi))

using efi_status_t = u64;

// In the 64-bit encoding bit 63 marks an error, so efi_error(2) is 0x8000000000000002. A status
// from 32-bit firmware carries the mark in bit 31 and must be widened to this form before
// efi_is_error can recognise it.
inline constexpr efi_status_t EFI_ERROR_BIT = 1ull << 63;
inline constexpr efi_status_t efi_error(u64 code) { return EFI_ERROR_BIT | code; }
// Tests the top bit alone, so a nonzero warning code, whose top bit is clear, does not count as an
// error. Comparing with EFI_SUCCESS is the stricter test.
inline constexpr bool efi_is_error(efi_status_t s) { return (s & EFI_ERROR_BIT) != 0; }

inline constexpr efi_status_t EFI_SUCCESS = 0;
inline constexpr efi_status_t EFI_LOAD_ERROR = efi_error(1);
inline constexpr efi_status_t EFI_INVALID_PARAMETER = efi_error(2);
inline constexpr efi_status_t EFI_UNSUPPORTED = efi_error(3);
inline constexpr efi_status_t EFI_BUFFER_TOO_SMALL = efi_error(5);
inline constexpr efi_status_t EFI_NOT_READY = efi_error(6);
inline constexpr efi_status_t EFI_OUT_OF_RESOURCES = efi_error(9);
inline constexpr efi_status_t EFI_NOT_FOUND = efi_error(14);
inline constexpr efi_status_t EFI_TIMEOUT = efi_error(18);

// A GUID as its 16 bytes in memory order (compared bytewise).
struct efi_guid_t {
  // A byte array needs no alignment, so a GUID can be read wherever firmware put it, and both
  // configuration-table layouts have their table field at offset 16.
  u8 b[16];
};
static_assert(sizeof(efi_guid_t) == 16);

// The usual textual form a-b-c-d0d1-d2..d7: the first three fields are
// stored little-endian, the last eight bytes as written.
constexpr efi_guid_t efi_guid(u32 a, u16 b, u16 c, u8 d0, u8 d1, u8 d2, u8 d3, u8 d4, u8 d5, u8 d6,
                              u8 d7) {
  // Each cast keeps the low byte of its shifted value, which fixes the order whatever the host's
  // own. For example, 0x8868e871, 0xe4f1, 0x11d3 become 71 e8 68 88 f1 e4 d3 11, and the eight
  // single bytes follow unchanged.
  return efi_guid_t{{(u8)a, (u8)(a >> 8), (u8)(a >> 16), (u8)(a >> 24), (u8)b, (u8)(b >> 8), (u8)c,
                     (u8)(c >> 8), d0, d1, d2, d3, d4, d5, d6, d7}};
}

inline constexpr efi_guid_t ACPI_20_TABLE_GUID =
    efi_guid(0x8868e871, 0xe4f1, 0x11d3, 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81);
inline constexpr efi_guid_t ACPI_TABLE_GUID =
    efi_guid(0xeb9d2d30, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);

// "IBI SYST"
inline constexpr u64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;

// Holds no pointer-sized field, so its 24 bytes are the same in both layouts and the first
// table-specific field sits at 0x18 in either.
struct efi_table_hdr_t {
  u64 signature;
  u32 revision;
  u32 headersize;
  u32 crc32;
  u32 reserved;
};
static_assert(sizeof(efi_table_hdr_t) == 24);

// Addresses are held as u64 rather than as pointers, so the layout does not depend on the pointer
// width of the code that includes it.
struct efi_system_table_64_t {
  efi_table_hdr_t hdr;
  u64 fw_vendor;
  u32 fw_revision;
  // Spells out the gap after fw_revision: the revision ends at 0x24 and the next 8-byte field has
  // to start at 0x28.
  u32 _pad1;
  u64 con_in_handle;
  u64 con_in;
  u64 con_out_handle;
  u64 con_out;
  u64 stderr_handle;
  u64 stderr_out;
  u64 runtime;
  u64 boottime;
  // The count is pointer-sized too: 8 bytes here, 4 in the 32-bit table. Reading it with the wrong
  // width would take in part of the neighbouring field.
  u64 nr_tables;
  u64 tables;
};

// With 4-byte addresses fw_revision needs no padding after it, so the offsets are not simply half
// of the 64-bit ones: con_in is at 0x24 here and at 0x30 there. Packing also lowers the alignment
// to 1.
struct BOOT_PACKED efi_system_table_32_t {
  efi_table_hdr_t hdr;
  u32 fw_vendor;
  u32 fw_revision;
  u32 con_in_handle;
  u32 con_in;
  u32 con_out_handle;
  u32 con_out;
  u32 stderr_handle;
  u32 stderr_out;
  u32 runtime;
  u32 boottime;
  u32 nr_tables;
  u32 tables;
};

// The system table's tables field points to an array of nr_tables such entries. The stride must
// match the firmware's width: entry 3 starts at byte 72 here, but at byte 60 in the 32-bit array.
struct efi_config_table_64_t {
  efi_guid_t guid;
  u64 table;
};

struct BOOT_PACKED efi_config_table_32_t {
  efi_guid_t guid;
  u32 table;
};

// Boot services: one function-address field per slot, in table order.
#define EFI_BOOT_SERVICES_FIELDS(T)                                                       \
  T raise_tpl, restore_tpl, allocate_pages, free_pages, get_memory_map, allocate_pool,   \
      free_pool, create_event, set_timer, wait_for_event, signal_event, close_event,      \
      check_event, install_protocol_interface, reinstall_protocol_interface,              \
      uninstall_protocol_interface, handle_protocol, reserved, register_protocol_notify,  \
      locate_handle, locate_device_path, install_configuration_table, load_image,         \
      start_image, exit, unload_image, exit_boot_services, get_next_monotonic_count,      \
      stall, set_watchdog_timer, connect_controller, disconnect_controller,               \
      open_protocol, close_protocol, open_protocol_information, protocols_per_handle,     \
      locate_handle_buffer, locate_protocol, install_multiple_protocol_interfaces,        \
      uninstall_multiple_protocol_interfaces, calculate_crc32, copy_mem, set_mem,         \
      create_event_ex;

// Both layouts expand the same list, so slot n, counted from 0, lies at 24 + 8n here and at 24 +
// 4n in the 32-bit table. For allocate_pages, slot 2, that gives 0x28 and 0x20. Adding, dropping
// or reordering a name shifts every later slot, which is why the reserved entry has to stay.
struct efi_boot_services_64_t {
  efi_table_hdr_t hdr;
  EFI_BOOT_SERVICES_FIELDS(u64)
};
struct BOOT_PACKED efi_boot_services_32_t {
  efi_table_hdr_t hdr;
  EFI_BOOT_SERVICES_FIELDS(u32)
};

// Follows the same slot rule as the boot services: get_variable is slot 6, hence 24 + 48 = 0x48 in
// the 64-bit table and 24 + 24 = 0x30 in the 32-bit one.
#define EFI_RUNTIME_SERVICES_FIELDS(T)                                                  \
  T get_time, set_time, get_wakeup_time, set_wakeup_time, set_virtual_address_map,     \
      convert_pointer, get_variable, get_next_variable, set_variable,                  \
      get_next_high_mono_count, reset_system, update_capsule, query_capsule_caps,      \
      query_variable_info;

struct efi_runtime_services_64_t {
  efi_table_hdr_t hdr;
  EFI_RUNTIME_SERVICES_FIELDS(u64)
};
struct BOOT_PACKED efi_runtime_services_32_t {
  efi_table_hdr_t hdr;
  EFI_RUNTIME_SERVICES_FIELDS(u32)
};

// EFI_SIMPLE_TEXT_INPUT_PROTOCOL
struct efi_simple_text_input_64_t {
  u64 reset;
  u64 read_keystroke;
  // An event to wait on, not a function address like the two fields before it.
  u64 wait_for_key;
};
struct BOOT_PACKED efi_simple_text_input_32_t {
  u32 reset;
  u32 read_keystroke;
  u32 wait_for_key;
};

// EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL
#define EFI_SIMPLE_TEXT_OUTPUT_FIELDS(T)                                                    \
  T reset, output_string, test_string, query_mode, set_mode, set_attribute, clear_screen, \
      set_cursor_position, enable_cursor, mode;
// The last field, mode, is the address of a data record; the fields before it are function
// addresses.
struct efi_simple_text_output_64_t {
  EFI_SIMPLE_TEXT_OUTPUT_FIELDS(u64)
};
struct BOOT_PACKED efi_simple_text_output_32_t {
  EFI_SIMPLE_TEXT_OUTPUT_FIELDS(u32)
};

// Has no pointer-sized field, so one layout serves both firmware widths.
struct efi_input_key_t {
  u16 scan_code;
  u16 unicode_char;
};

// CreateEvent types and SetTimer delay types.
inline constexpr u32 EVT_TIMER = 0x80000000;
inline constexpr u32 EFI_TIMER_CANCEL = 0, EFI_TIMER_PERIODIC = 1, EFI_TIMER_RELATIVE = 2;

// A field of a firmware table in both layouts: byte offsets in the 64-bit
// and in the 32-bit table. Pointer-sized fields are 8 or 4 bytes wide.
struct efi_slot {
  // A pair lets one piece of code pick the offset by firmware width at run time. For
  // allocate_pages in the boot services the pair is 0x28 and 0x20.
  u16 off64;
  u16 off32;
};
// Takes the table name without its suffix, as in EFI_SLOT(efi_boot_services, allocate_pages), and
// pastes _64_t and _32_t onto it. The member must therefore have the same name in both layouts;
// _pad1, found only in the 64-bit system table, would not compile.
#define EFI_SLOT(table, member) \
  efi_slot { (u16)offsetof(table##_64_t, member), (u16)offsetof(table##_32_t, member) }

// Turns the type and member names into the assertion text, so a failed build names the field that
// moved.
#define EFI_CHECK(type, member, off) static_assert(offsetof(type, member) == (off), #type "." #member)
EFI_CHECK(efi_system_table_64_t, fw_vendor, 0x18);
EFI_CHECK(efi_system_table_64_t, con_in, 0x30);
EFI_CHECK(efi_system_table_64_t, con_out, 0x40);
EFI_CHECK(efi_system_table_64_t, runtime, 0x58);
EFI_CHECK(efi_system_table_64_t, boottime, 0x60);
EFI_CHECK(efi_system_table_64_t, nr_tables, 0x68);
EFI_CHECK(efi_system_table_64_t, tables, 0x70);
// The size check catches a field appended after tables, which the offset checks alone would let
// through.
static_assert(sizeof(efi_system_table_64_t) == 0x78);
EFI_CHECK(efi_system_table_32_t, fw_vendor, 0x18);
EFI_CHECK(efi_system_table_32_t, con_in, 0x24);
EFI_CHECK(efi_system_table_32_t, con_out, 0x2c);
EFI_CHECK(efi_system_table_32_t, runtime, 0x38);
EFI_CHECK(efi_system_table_32_t, boottime, 0x3c);
EFI_CHECK(efi_system_table_32_t, nr_tables, 0x40);
EFI_CHECK(efi_system_table_32_t, tables, 0x44);
static_assert(sizeof(efi_system_table_32_t) == 0x48);
EFI_CHECK(efi_config_table_64_t, table, 16);
static_assert(sizeof(efi_config_table_64_t) == 24);
EFI_CHECK(efi_config_table_32_t, table, 16);
// Entries are 20 bytes with no tail padding; rounding up to 24 would misplace every entry after
// the first.
static_assert(sizeof(efi_config_table_32_t) == 20);

// Only selected slots are pinned, but a name inserted or lost in the list moves all later ones, so
// the next pinned slot fails to compile.
EFI_CHECK(efi_boot_services_64_t, allocate_pages, 0x28);
EFI_CHECK(efi_boot_services_64_t, free_pages, 0x30);
EFI_CHECK(efi_boot_services_64_t, get_memory_map, 0x38);
EFI_CHECK(efi_boot_services_64_t, allocate_pool, 0x40);
EFI_CHECK(efi_boot_services_64_t, free_pool, 0x48);
EFI_CHECK(efi_boot_services_64_t, create_event, 0x50);
EFI_CHECK(efi_boot_services_64_t, set_timer, 0x58);
EFI_CHECK(efi_boot_services_64_t, wait_for_event, 0x60);
EFI_CHECK(efi_boot_services_64_t, close_event, 0x70);
EFI_CHECK(efi_boot_services_64_t, handle_protocol, 0x98);
EFI_CHECK(efi_boot_services_64_t, locate_handle, 0xb0);
EFI_CHECK(efi_boot_services_64_t, locate_device_path, 0xb8);
EFI_CHECK(efi_boot_services_64_t, install_configuration_table, 0xc0);
EFI_CHECK(efi_boot_services_64_t, exit, 0xd8);
EFI_CHECK(efi_boot_services_64_t, exit_boot_services, 0xe8);
EFI_CHECK(efi_boot_services_64_t, stall, 0xf8);
EFI_CHECK(efi_boot_services_64_t, disconnect_controller, 0x110);
EFI_CHECK(efi_boot_services_64_t, locate_protocol, 0x140);
// These follow from the 64-bit offsets as 24 + (off - 24) / 2: exit_boot_services at 0xe8, or 232,
// gives 24 + 104 = 128, or 0x80.
EFI_CHECK(efi_boot_services_32_t, allocate_pages, 0x20);
EFI_CHECK(efi_boot_services_32_t, free_pages, 0x24);
EFI_CHECK(efi_boot_services_32_t, get_memory_map, 0x28);
EFI_CHECK(efi_boot_services_32_t, allocate_pool, 0x2c);
EFI_CHECK(efi_boot_services_32_t, free_pool, 0x30);
EFI_CHECK(efi_boot_services_32_t, create_event, 0x34);
EFI_CHECK(efi_boot_services_32_t, set_timer, 0x38);
EFI_CHECK(efi_boot_services_32_t, wait_for_event, 0x3c);
EFI_CHECK(efi_boot_services_32_t, close_event, 0x44);
EFI_CHECK(efi_boot_services_32_t, handle_protocol, 0x58);
EFI_CHECK(efi_boot_services_32_t, locate_handle, 0x64);
EFI_CHECK(efi_boot_services_32_t, locate_device_path, 0x68);
EFI_CHECK(efi_boot_services_32_t, install_configuration_table, 0x6c);
EFI_CHECK(efi_boot_services_32_t, exit, 0x78);
EFI_CHECK(efi_boot_services_32_t, exit_boot_services, 0x80);
EFI_CHECK(efi_boot_services_32_t, stall, 0x88);
EFI_CHECK(efi_boot_services_32_t, disconnect_controller, 0x94);
EFI_CHECK(efi_boot_services_32_t, locate_protocol, 0xac);
EFI_CHECK(efi_runtime_services_64_t, get_variable, 0x48);
EFI_CHECK(efi_runtime_services_64_t, set_variable, 0x58);
EFI_CHECK(efi_runtime_services_32_t, get_variable, 0x30);
EFI_CHECK(efi_runtime_services_32_t, set_variable, 0x38);
EFI_CHECK(efi_simple_text_input_64_t, read_keystroke, 0x08);
EFI_CHECK(efi_simple_text_input_64_t, wait_for_key, 0x10);
EFI_CHECK(efi_simple_text_input_32_t, read_keystroke, 0x04);
EFI_CHECK(efi_simple_text_input_32_t, wait_for_key, 0x08);
EFI_CHECK(efi_simple_text_output_64_t, output_string, 0x08);
EFI_CHECK(efi_simple_text_output_32_t, output_string, 0x04);
static_assert(sizeof(efi_input_key_t) == 4);
