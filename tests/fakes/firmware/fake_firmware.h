// Fake UEFI firmware for host tests of the EFI stub, in both widths: a
// 64-bit firmware of ms_abi functions called directly, and a 32-bit firmware
// reached through a fake enter_firmware_32bit that sees the marshalled
// 32-bit slots. Its tables and every buffer a 32-bit firmware touches lie
// below 4 GiB; run_low() runs stub code on a stack there.
#pragma once

#include <boot/efi/efi.h>

#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// Zeroed memory below 4 GiB (never freed).
void *low_alloc(size_t size);
template <typename T>
T *low_new() {
  return static_cast<T *>(low_alloc(sizeof(T)));
}
// Runs `fn` to completion on a thread whose stack lies below 4 GiB.
void run_low(const std::function<void()> &fn);

struct FwCall {
  std::string name;
  std::vector<u64> args;  // UEFI order, as the firmware decoded them
};

// Thrown by the fake Exit service.
struct FirmwareExit {
  u64 handle;
  efi_status_t status;
};

struct FakeFirmware {
  static constexpr u64 KEY_EVENT = 0xe0, TIMER_EVENT = 0xe1;

  // Behaviour (statuses in the 64-bit form; the 32-bit firmware folds them).
  bool has_con_in = true;
  efi_status_t create_event_status = EFI_SUCCESS, set_timer_status = EFI_SUCCESS,
               wait_status = EFI_SUCCESS, read_key_status = EFI_SUCCESS;
  u64 wait_index = 0;
  efi_input_key_t key = {0x17, 'y'};
  std::vector<std::pair<efi_guid_t, u64>> config_tables;

  // Records.
  std::vector<FwCall> calls;
  std::vector<std::array<u32, 8>> raw32;  // slots of every gate call

  // A 32-bit function at a fake address, for tests of the call layer.
  using Fn32 = std::function<u32(const u32 *slots)>;
  u32 add_fn32(Fn32 fn);

  // Builds the tables from the behaviour above and makes them the stub's
  // (stub_system_table, firmware_is_64bit).
  void install(bool is64);
  int count(const std::string &name) const;
  const FwCall *find(const std::string &name) const;

  bool is64 = true;
  std::vector<Fn32> fn32;
};

FakeFirmware &fake_firmware();
// Clears the fake (records, behaviour and 32-bit functions).
void fake_firmware_reset();
