// Host tests of the small firmware helpers on fake 64-bit and 32-bit
// firmware: configuration-table lookup, the key wait, the soft-reserve switch.
#include <gtest/gtest.h>

#include "efistub/firmware_call.h"
#include "efistub/fw_helpers.h"
#include "fakes/firmware/fake_firmware.h"

namespace {
// Runs the lookup and the key wait against a fake firmware, once as 64-bit and once as 32-bit,
// chosen by the test parameter. A test first sets the fake's tables, statuses or wait index, then
// installs it, then calls the helper inside run_low and compares the recorded service calls. The
// soft-reserve test needs no firmware, just the global switch.
constexpr efi_guid_t GUID_A = efi_guid(0xaaaaaaaa, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
constexpr efi_guid_t GUID_B = efi_guid(0xbbbbbbbb, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
constexpr u64 K = FakeFirmware::KEY_EVENT, T = FakeFirmware::TIMER_EVENT;

// The fake is reset before a test but not installed, which leaves room to configure it first.
class Helpers : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { fake_firmware_reset(); }
  void install() { fake_firmware().install(GetParam()); }
  bool is64() const { return GetParam(); }
  const FwCall *call(const char *name) const { return fake_firmware().find(name); }
};

TEST_P(Helpers, FindConfigTable) {
  // GUID_A appears twice with different tables to pin down that the first match wins; the ACPI
  // GUID is absent and must give 0.
  fake_firmware().config_tables = {{GUID_B, 0x1000}, {GUID_A, 0x7e000000}, {GUID_A, 0x3000}};
  install();
  run_low([] {
    EXPECT_EQ(find_config_table(GUID_A), 0x7e000000u);  // the earlier of two
    EXPECT_EQ(find_config_table(GUID_B), 0x1000u);
    EXPECT_EQ(find_config_table(ACPI_20_TABLE_GUID), 0u);
  });
}

TEST_P(Helpers, EmptyConfigTableArrayIsNotRead) {
  install();  // count 0, array address 0
  run_low([] { EXPECT_EQ(find_config_table(GUID_A), 0u); });
}

TEST_P(Helpers, KeyPressed) {
  install();
  run_low([this] {
    efi_input_key_t key = {};
    EXPECT_EQ(await_key_press(10000000, &key), EFI_SUCCESS);
    EXPECT_EQ(key.unicode_char, 'y');
    EXPECT_EQ(call("CreateEvent")->args, (std::vector<u64>{EVT_TIMER, 0, 0, 0}));
    // Ten seconds are 10000000 microseconds, or 100000000 units of 100 ns.
    EXPECT_EQ(call("SetTimer")->args, (std::vector<u64>{T, EFI_TIMER_RELATIVE, 100000000}));
    // The key event has to come before the timer, because await_key_press reads index 0 as a key
    // press.
    EXPECT_EQ(call("WaitForEvent")->args, (std::vector<u64>{2, K, T}));
    EXPECT_EQ(call("CloseEvent")->args, (std::vector<u64>{T}));
    EXPECT_EQ(fake_firmware().count("ReadKeyStroke"), 1);
    if (!is64()) {
      // The trigger time is a u64: two slots, low half first.
      auto s = fake_firmware().raw32[1];
      // raw32[1] is the second firmware call, SetTimer after CreateEvent; its first two slots hold
      // the event and the timer type.
      EXPECT_EQ(s[2], 100000000u);
      EXPECT_EQ(s[3], 0u);
    }
  });
}

TEST_P(Helpers, LongTimeoutTravelsAs64Bits) {
  install();
  run_low([] {
    efi_input_key_t key = {};
    EXPECT_EQ(await_key_press(500000000, &key), EFI_SUCCESS);
    // The product exceeds 32 bits; cut to the low half it would be 705032704, a far shorter wait.
    EXPECT_EQ(fake_firmware().find("SetTimer")->args[2], 5000000000ull);
  });
}

TEST_P(Helpers, Timeout) {
  // Makes the fake report the second event, the timer, as the one that fired.
  fake_firmware().wait_index = 1;
  install();
  run_low([this] {
    // Recognisable values, so that a write to the key on the time-out path would show.
    efi_input_key_t key = {0x55, 0x66};
    EXPECT_EQ(await_key_press(0, &key), EFI_TIMEOUT);
    EXPECT_EQ(key.scan_code, 0x55);
    EXPECT_EQ(key.unicode_char, 0x66);
    // A time of 0 is still armed and waited for, not treated as a special case.
    EXPECT_EQ(call("SetTimer")->args[2], 0u);
    EXPECT_EQ(fake_firmware().count("WaitForEvent"), 1);
    EXPECT_EQ(fake_firmware().count("ReadKeyStroke"), 0);
    EXPECT_EQ(fake_firmware().count("CloseEvent"), 1);
  });
}

TEST_P(Helpers, ReadFailureIsTheResultAndTimerStillClosed) {
  fake_firmware().read_key_status = EFI_NOT_READY;
  install();
  run_low([] {
    efi_input_key_t key = {};
    EXPECT_EQ(await_key_press(1000, &key), EFI_NOT_READY);
    // A failed read must not skip the close, or the timer event would leak.
    EXPECT_EQ(fake_firmware().count("CloseEvent"), 1);
  });
}

TEST_P(Helpers, ServiceFailures) {
  fake_firmware().create_event_status = EFI_OUT_OF_RESOURCES;
  install();
  run_low([] {
    efi_input_key_t key = {};
    EXPECT_EQ(await_key_press(1000, &key), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fake_firmware().count("SetTimer"), 0);
    // No event was created, so there is nothing to close.
    EXPECT_EQ(fake_firmware().count("CloseEvent"), 0);
  });
  // Drops the calls and the failure status of the first half; otherwise the counts below would mix
  // both halves.
  fake_firmware_reset();
  fake_firmware().set_timer_status = EFI_INVALID_PARAMETER;
  install();
  run_low([] {
    efi_input_key_t key = {};
    EXPECT_EQ(await_key_press(1000, &key), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fake_firmware().count("WaitForEvent"), 0);
    // Here the timer exists although arming it failed, so it must be closed once.
    EXPECT_EQ(fake_firmware().count("CloseEvent"), 1);
  });
}

TEST_P(Helpers, NoConsoleInput) {
  fake_firmware().has_con_in = false;
  install();
  run_low([] {
    efi_input_key_t key = {};
    EXPECT_EQ(await_key_press(1000, &key), EFI_UNSUPPORTED);
    // The missing console is noticed before the timer is created, so no service is called.
    EXPECT_TRUE(fake_firmware().calls.empty());
  });
}

INSTANTIATE_TEST_SUITE_P(Firmware, Helpers, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "Native64" : "Mixed32"; });

TEST(SoftReserved, HonouredUnlessSwitchedOff) {
  EXPECT_TRUE(honour_soft_reserved());
  cmdline_nosoftreserve = 1;
  EXPECT_FALSE(honour_soft_reserved());
  // The switch is a global that outlives the test, so it is put back for later ones.
  cmdline_nosoftreserve = 0;
}
}  // namespace
