// Host tests of the firmware-call layer: marshalling of UINTN, u64, pointer
// and out-parameter arguments, status widening and folding, on a fake
// 32-bit firmware (through the gate's slots) and a fake 64-bit one.
#include <gtest/gtest.h>

#include "efistub/firmware_call.h"
#include "fakes/firmware/fake_firmware.h"

namespace {
// Checks how efi_call lays out its arguments and brings back results, and how return_to_firmware
// passes on a status. In mixed mode a fake 32-bit function sees an array of u32 slots, and the
// test bodies run inside run_low because a slot has room for just 32 bits of a pointer that the
// fake then dereferences. In native mode native_probe receives eight u64 values and leaves them in
// a global for the test to compare.
TEST(StatusForms, WidenAndFold) {
  // Widening moves the error bit from bit 31 to bit 63 and keeps the code, so 0x80000009 becomes
  // 0x8000000000000009; 4 has no error bit and stays 4.
  const std::pair<u32, efi_status_t> widen[] = {
      {0x80000009, EFI_OUT_OF_RESOURCES}, {0x80000005, EFI_BUFFER_TOO_SMALL}, {4, 4}, {0, EFI_SUCCESS}};
  for (auto [s32, s64] : widen) EXPECT_EQ(efi_status_widen(s32), s64) << std::hex << s32;
  EXPECT_EQ(efi_status_fold(EFI_INVALID_PARAMETER), 0x80000002u);
  EXPECT_EQ(efi_status_fold(EFI_OUT_OF_RESOURCES), 0x80000009u);
  EXPECT_EQ(efi_status_fold(4), 4u);
}

class MixedMode : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_firmware_reset();
    fake_firmware().install(false);
  }
};

TEST_F(MixedMode, MarshalsSlotsAndWidensStatus) {
  run_low([] {
    // The call fills seven slots, as the two efi_u64 arguments take two each; the eighth is
    // expected to be 0.
    u32 seen[8] = {};
    u32 fn = fake_firmware().add_fn32([&](const u32 *s) {
      std::copy(s, s + 8, seen);
      *reinterpret_cast<u32 *>((uintptr_t)s[6]) = 0x42;  // 32-bit firmware writes 4 bytes
      return 0x80000005u;
    });
    u8 buffer[4];
    u64 size = 0xffffffff00000007ull;  // stale upper half
    efi_status_t st = efi_call(fn, buffer, efi_u64{0x100000002ull}, (u64)5, efi_u64{0x1234}, efi_out(&size));
    EXPECT_EQ(st, EFI_BUFFER_TOO_SMALL);
    // The fake wrote four bytes, so a full value of 0x42 shows that the stale 0xffffffff above
    // them was cleared by the call layer.
    EXPECT_EQ(size, 0x42u);
    // A u64 takes two slots, low half first, even when its value fits.
    const u32 expected[8] = {(u32)(uintptr_t)buffer, 2, 1, 5, 0x1234, 0, (u32)(uintptr_t)&size, 0};
    for (int i = 0; i < 8; i++) EXPECT_EQ(seen[i], expected[i]) << i;
  });
}

TEST_F(MixedMode, InOutParameterKeepsLowHalf) {
  run_low([] {
    u32 in = 0;
    u32 fn = fake_firmware().add_fn32([&](const u32 *s) {
      in = *reinterpret_cast<u32 *>((uintptr_t)s[0]);
      return 0u;
    });
    // The low half must reach the firmware as input, while the 0xdead half must neither reach it
    // nor survive the call.
    u64 size = 0xdead000000001000ull;
    EXPECT_EQ(efi_call(fn, efi_out(&size)), EFI_SUCCESS);
    EXPECT_EQ(in, 0x1000u);
    EXPECT_EQ(size, 0x1000u);
  });
}

TEST_F(MixedMode, ReturnToFirmwareFoldsStatus) {
  run_low([] {
    try {
      return_to_firmware(0x1234, EFI_INVALID_PARAMETER);
    } catch (const FirmwareExit &e) {
      EXPECT_EQ(e.handle, 0x1234u);
      EXPECT_EQ(e.status, 0x80000002u);
    }
    // The catch block is skipped if nothing is thrown, so this check is what makes sure that the
    // exit call was made at all.
    ASSERT_EQ(fake_firmware().raw32.size(), 1u);
    auto s = fake_firmware().raw32[0];
    EXPECT_EQ(s[0], 0x1234u);
    EXPECT_EQ(s[1], 0x80000002u);
    EXPECT_EQ(s[2], 0u);
    EXPECT_EQ(s[3], 0u);
  });
}

// Global because native_probe is called through a plain address and cannot capture a local.
u64 native_args[8];
// Dereferences its fifth argument, so a caller must pass a valid out-pointer there.
EFIAPI efi_status_t native_probe(u64 a, u64 b, u64 c, u64 d, u64 e, u64 f, u64 g, u64 h) {
  const u64 v[8] = {a, b, c, d, e, f, g, h};
  std::copy(v, v + 8, native_args);
  *reinterpret_cast<u32 *>((uintptr_t)e) = 0x42;  // writes the low half only
  return EFI_BUFFER_TOO_SMALL;
}

TEST(NativeMode, PassesArgumentsAsTheyAre) {
  fake_firmware_reset();
  fake_firmware().install(true);
  u8 buffer[4];
  u64 out = 0xffffffff00000007ull;
  efi_status_t st = efi_call((u64)(uintptr_t)native_probe, buffer, efi_u64{0x100000002ull}, (u64)5,
                             efi_u64{0x1234}, efi_out(&out), 6u);
  EXPECT_EQ(st, EFI_BUFFER_TOO_SMALL);
  const u64 expected[8] = {(u64)(uintptr_t)buffer, 0x100000002ull, 5, 0x1234, (u64)(uintptr_t)&out, 6, 0, 0};
  for (int i = 0; i < 8; i++) EXPECT_EQ(native_args[i], expected[i]) << i;
  EXPECT_EQ(out, 0xffffffff00000042ull);  // 64-bit firmware owns all 8 bytes
}

TEST(NativeMode, ReturnToFirmwareKeepsStatus) {
  fake_firmware_reset();
  fake_firmware().install(true);
  try {
    return_to_firmware(0x1234, EFI_INVALID_PARAMETER);
  } catch (const FirmwareExit &e) {
    EXPECT_EQ(e.status, EFI_INVALID_PARAMETER);
  }
  // Stops the test before the next line would dereference a null result.
  ASSERT_NE(fake_firmware().find("Exit"), nullptr);
  EXPECT_EQ(fake_firmware().find("Exit")->args, (std::vector<u64>{0x1234, EFI_INVALID_PARAMETER, 0, 0}));
}
}  // namespace
