// The SEV parts together as the boot-loader road uses them, in trap mode:
// set-up answered by the early #VC handler, then console output and CPUID
// through the full handler and the boot GHCB, then its retirement; once for
// an SEV-ES guest and once for an SEV-SNP guest below an SVSM.
#include <gtest/gtest.h>

#include <boot/boot_params.h>
#include <boot/coco/sev_info.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "coco/ghcb.h"
#include "coco/sev_cpuid.h"
#include "coco/sev_setup.h"
#include "coco/snp_pages.h"
#include "coco/test/sev_test_support.h"
#include "decompressor/console.h"
#include "fakes/hypervisor/vc_trap.h"

namespace {

constexpr u64 BLOB = 0x100000, CPUID_PAGE = 0x101000, SECRETS = 0x102000, CAA = 0x103000, SETUP_DATA = 0x104000;

class SevFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sev_test_reset();
    bp_ = std::make_unique<boot_params>();
    fake_cpu().set_cpuid(0, {0xd, 0, 0, 0});
    fake_cpu().set_cpuid(1, {0, 0, 1u << 30, 0});  // RDRAND, for the retirement
    fake_cpu().set_cpuid(0x80000000, {0x8000001f, 0, 0, 0});
    fake_cpu().set_cpuid(0x8000001f, {0xb, 51, 0, 0});
    serial_port_base = 0x3f8;
  }
  void TearDown() override { vc_trap_disable(); }

  std::vector<u16> out_ports() {
    std::vector<u16> p;
    for (auto &a : fake_hv().ports)
      if (!a.in) p.push_back(a.port);
    return p;
  }
  size_t count_exits(u64 code) {
    auto e = fake_hv().ghcb_exits();
    return std::count(e.begin(), e.end(), code);
  }
  size_t count_msr(u64 code) {
    size_t n = 0;
    for (u64 r : fake_hv().msr_requests()) n += (r & 0xfff) == code;
    return n;
  }
  std::unique_ptr<boot_params> bp_;
};

TEST_F(SevFlowTest, SevEsGuest) {
  fake_cpu().msrs[MSR_SEV_STATUS] = SEV_STATUS_SEV | SEV_STATUS_SEV_ES;
  vc_trap_enable(VcStage::Early);
  setup_sev_guest(bp_.get());
  EXPECT_EQ(encryption_bit_mask, 1ull << 51);
  EXPECT_EQ(negotiated_ghcb_version, 2);
  EXPECT_EQ(count_msr(GHCB_MSR_CPUID_REQ), 8u);  // two leaves, four registers each

  vc_trap_enable(VcStage::Full);
  console_write("hi");
  EXPECT_EQ(active_ghcb, &decompressor_ghcb);  // prepared by the first #VC
  EXPECT_EQ(out_ports(), (std::vector<u16>{0x3f8, 0x3f8}));
  EXPECT_EQ(hw_cpuid(0x8000001f, 0).ebx, 51u);  // no table: from the hypervisor
  EXPECT_EQ(count_exits(VMEXIT_CPUID), 1u);

  retire_boot_ghcb();
  EXPECT_EQ(active_ghcb, nullptr);
  EXPECT_EQ(paging_double().calls, (std::vector<std::string>{"unencrypted", "encrypted", "absent"}));
}

TEST_F(SevFlowTest, SnpGuestBelowAnSvsm) {
  fake_cpu().msrs[MSR_SEV_STATUS] = SEV_STATUS_SEV | SEV_STATUS_SEV_ES | SEV_STATUS_SNP;
  fake_hv().vmpl = 1;
  auto *blob = reinterpret_cast<cc_blob_sev_info *>(fake_cpu().map_phys(BLOB, 4096));
  auto *table = reinterpret_cast<snp_cpuid_table *>(fake_cpu().map_phys(CPUID_PAGE, 4096));
  auto *secrets = reinterpret_cast<snp_secrets_page *>(fake_cpu().map_phys(SECRETS, 4096));
  fake_cpu().map_phys(CAA, 4096);
  u8 *sd = fake_cpu().map_phys(SETUP_DATA, 4096);
  *blob = {CC_BLOB_MAGIC, 1, 0, SECRETS, 4096, 0, CPUID_PAGE, 4096, 0};
  table->count = 4;
  table->fn[0] = {0, 0, 0, 0, 0xd, 0, 0, 0, 0};
  table->fn[1] = {1, 0, 0, 0, 0x00a00f11, 0x00000800, 1u << 30, 0x178bfbff, 0};  // RDRAND
  table->fn[2] = {0x80000000, 0, 0, 0, 0x8000001f, 0, 0, 0, 0};
  table->fn[3] = {0x8000001f, 0, 0, 0, 0x1b, 51 | 1u << 31, 0, 0, 0};  // coherent caches
  secrets->svsm_size = 0x400000;
  secrets->svsm_caa = CAA;
  secrets->svsm_guest_vmpl = 1;
  setup_data rec = {0, SD_CC_BLOB, 4};
  std::memcpy(sd, &rec, sizeof rec);
  u32 blob32 = (u32)BLOB;
  std::memcpy(sd + sizeof rec, &blob32, 4);
  bp_->hdr.setup_data = SETUP_DATA;
  u64 page = reinterpret_cast<u64>(&decompressor_ghcb);
  fake_hv().validated[page] = true;  // an ordinary private page of the image

  vc_trap_enable(VcStage::Early);
  setup_sev_guest(bp_.get());
  EXPECT_EQ(bp_->cc_blob_address, BLOB);
  EXPECT_EQ(guest_vmpl_level, 1);
  EXPECT_EQ(encryption_bit_mask, 1ull << 51);
  EXPECT_EQ(count_msr(GHCB_MSR_CPUID_REQ), 8u);  // only the probe before the table

  vc_trap_enable(VcStage::Full);
  console_write("x");
  // Made shared through the SVSM by the MSR form (no GHCB yet), then registered.
  EXPECT_EQ(fake_hv().svsm.entries, std::vector<u64>{page});
  EXPECT_EQ(count_msr(GHCB_MSR_VMPL_REQ), 1u);
  EXPECT_EQ(fake_hv().page_state[page], 2u);
  EXPECT_EQ(fake_hv().registered_ghcb, page);
  EXPECT_EQ(out_ports(), std::vector<u16>{0x3f8});

  // CPUID from the table, its live fields through the GHCB.
  fake_cpu().set_cpuid(1, {0, 0x03000000, 0, 1u << 9});
  cpuid_regs r = hw_cpuid(1, 0);
  EXPECT_EQ(r.eax, 0x00a00f11u);
  EXPECT_EQ(r.ebx, 0x03000800u);
  EXPECT_EQ(count_exits(VMEXIT_CPUID), 1u);

  // Acceptance while the GHCB is in service validates through it.
  accept_range_snp(0x300000, 0x302000);
  EXPECT_EQ(count_exits(VMGEXIT_SNP_RUN_VMPL), 2u);

  // Retirement: private again, validated by the SVSM through the MSR form.
  retire_boot_ghcb();
  EXPECT_EQ(fake_hv().page_state[page], 1u);
  EXPECT_TRUE(fake_hv().validated[page]);
  EXPECT_EQ(count_msr(GHCB_MSR_VMPL_REQ), 2u);
  EXPECT_EQ(count_exits(VMGEXIT_SNP_RUN_VMPL), 2u);
  EXPECT_TRUE(fake_hv().pvalidates.empty());  // never PVALIDATE below VMPL 0
}

}  // namespace
