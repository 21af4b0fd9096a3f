// SEV-SNP page validation, page-state changes, the SVSM call and range
// acceptance against the fake processor, hypervisor and SVSM.
#include <gtest/gtest.h>

#include <functional>

#include "coco/ghcb.h"
#include "coco/sev_setup.h"
#include "coco/snp_pages.h"
#include "coco/test/sev_test_support.h"

namespace {

// Checks how pages change between private and shared, and how their validation is set or
// rescinded. At VMPL 0 the guest runs PVALIDATE itself; below that it calls the SVSM, through the
// GHCB page when active_ghcb is set and through the MSR protocol otherwise. The fixture starts at
// VMPL 0 with SEV-SNP on and protocol version 2, and with_svsm moves a test to the other route.
// Apart from an exception requested by the hypervisor, failures surface as a GuestTerminated that
// carries the reason.
constexpr u64 SNP = SEV_STATUS_SEV | SEV_STATUS_SEV_ES | SEV_STATUS_SNP;

class SnpPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sev_test_reset();
    cached_sev_status_msr = SNP;
    negotiated_ghcb_version = 2;
    // Cache-coherent validation: pages are not touched after PVALIDATE.
    fake_cpu().set_cpuid(0x80000000, {0x8000001f, 0, 0, 0});
    // EBX bit 31 reports the coherent behaviour. Without it each validation would read the page,
    // and most addresses in these tests have no memory behind them.
    fake_cpu().set_cpuid(0x8000001f, {0x2, 1u << 31, 0, 0});
  }
  void with_svsm() {
    // A VMPL other than 0 is what moves set_page_validation over to the SVSM. The area is static
    // and page aligned, and its host address serves as both virtual and physical address. It is
    // zeroed on each use, so no pending call or old result carries over.
    ca_ = &calling_area;
    *ca_ = svsm_ca{};
    guest_vmpl_level = 2;
    svsm_calling_area = ca_;
    svsm_calling_area_pa = reinterpret_cast<u64>(ca_);
  }
  alignas(4096) static inline svsm_ca calling_area;
  svsm_ca *ca_ = nullptr;
};

TEST_F(SnpPagesTest, PvalidateAtVmpl0) {
  set_page_validation(0x200000, 0x200000, true);
  EXPECT_TRUE(fake_hv().validated[0x200000]);
  set_page_validation(0x200000, 0x200000, false);
  EXPECT_FALSE(fake_hv().validated[0x200000]);
  EXPECT_EQ(fake_hv().pvalidates, (std::vector<std::pair<u64, bool>>{{0x200000, true}, {0x200000, false}}));
}

TEST_F(SnpPagesTest, PvalidateOfAPageAlreadyInThatStateFails) {
  // Validating a page that is already validated counts as a failure, not as a no-op. It ends with
  // the same reason, 1/2, as an error code from the instruction itself, 6 further down.
  fake_hv().validated[0x200000] = true;
  GuestTerminated t = expect_termination([] { set_page_validation(0x200000, 0x200000, true); });
  EXPECT_EQ(t.reason_set, 1u);
  EXPECT_EQ(t.reason_code, 2u);
  fake_hv().pvalidate_rc[0x300000] = 6;
  t = expect_termination([] { set_page_validation(0x300000, 0x300000, true); });
  EXPECT_EQ(t.reason_code, 2u);
}

TEST_F(SnpPagesTest, ValidationTouchesThePageOnlyWithoutCoherentCaches) {
  fake_cpu().set_cpuid(0x8000001f, {0x2, 0, 0, 0});  // feature 260 absent
  alignas(4096) static u8 page[4096];
  // The buffer's own host address is used as the guest address, so the reads at both ends of the
  // page land in real memory.
  u64 va = reinterpret_cast<u64>(page);
  set_page_validation(va, va, true);  // reads page[0] and page[0xfff]
  // Rescinding never touches the page: an address with no memory behind it.
  fake_hv().validated[0x1000] = true;
  set_page_validation(0x1000, 0x1000, false);
}

TEST_F(SnpPagesTest, PageStateChangesAroundValidation) {
  fake_cpu().msrs[MSR_GHCB] = 0xabc000;  // whatever was there is put back
  make_page_private(0x5000);
  EXPECT_EQ(fake_hv().page_state[0x5000], 1u);
  EXPECT_TRUE(fake_hv().validated[0x5000]);
  make_page_shared(0x5000);
  EXPECT_EQ(fake_hv().page_state[0x5000], 2u);
  // A request holds the page address, the operation from bit 52 up (1 private, 2 shared) and the
  // code 0x014 in the low 12 bits. Making 0x5000 private is therefore 0x0010000000005014.
  EXPECT_EQ(fake_hv().msr_requests(), (std::vector<u64>{0x5000 | 1ull << 52 | 0x014, 0x5000 | 2ull << 52 | 0x014}));
  EXPECT_EQ(fake_hv().pvalidates, (std::vector<std::pair<u64, bool>>{{0x5000, true}, {0x5000, false}}));
  EXPECT_EQ(fake_cpu().msrs[MSR_GHCB], 0xabc000u);
}

TEST_F(SnpPagesTest, PageStateChangeErrorsTerminate) {
  // Two kinds of bad reply: the right response code 0x015 with an error, 1, in the upper half, and
  // a reply whose code is not the page-state response at all.
  for (u64 bad : {0x100000015ull, 0x016ull}) {
    fake_hv().tamper_msr = [bad](u64, u64 &resp) { resp = bad; };
    GuestTerminated t = expect_termination([] { make_page_private(0x5000); });
    EXPECT_EQ(t.reason_set, 1u);
    EXPECT_EQ(t.reason_code, 1u);
  }
}

TEST_F(SnpPagesTest, NothingWithoutSnp) {
  // With SEV-ES alone neither a request nor a PVALIDATE may go out, so callers need no check for
  // SEV-SNP of their own.
  cached_sev_status_msr = SEV_STATUS_SEV | SEV_STATUS_SEV_ES;
  make_page_shared(0x5000);
  make_page_private(0x5000);
  EXPECT_TRUE(fake_hv().log.empty());
  EXPECT_TRUE(fake_hv().pvalidates.empty());
}

TEST_F(SnpPagesTest, AcceptRange) {
  accept_range_snp(0x100000, 0x100000);
  EXPECT_TRUE(fake_hv().log.empty());
  // The end is rounded up: one byte into the page at 0x101000 is enough to have that whole page
  // accepted, giving two pages. The empty range above asks for nothing.
  accept_range_snp(0x100000, 0x101001);
  EXPECT_EQ(fake_hv().msr_requests(),
            (std::vector<u64>{0x100000 | 1ull << 52 | 0x014, 0x101000 | 1ull << 52 | 0x014}));
  EXPECT_EQ(fake_hv().pvalidates, (std::vector<std::pair<u64, bool>>{{0x100000, true}, {0x101000, true}}));
}

TEST_F(SnpPagesTest, SvsmCallThroughTheGhcbPage) {
  with_svsm();
  active_ghcb = &decompressor_ghcb;
  // One result per call. Busy and incomplete both mean try again, so two retries and a success
  // make three calls.
  fake_hv().svsm.results = {SVSM_ERR_BUSY, SVSM_ERR_INCOMPLETE, 0};
  // The physical address differs from the virtual one and has low bits set, which the entry must
  // drop: 0x7123 becomes 0x7000, plus 0x4 for validate, giving 0x7004.
  set_page_validation(0x7000, 0x7123, true);
  EXPECT_EQ(fake_hv().svsm.calls, 3u);
  EXPECT_EQ(fake_hv().ghcb_exits(), (std::vector<u64>(3, VMGEXIT_SNP_RUN_VMPL)));
  EXPECT_EQ(fake_hv().svsm.entries.back(), 0x7004u);  // physical frame, validate
  auto *call = reinterpret_cast<svsm_pvalidate_call *>(ca_->svsm_buffer);
  EXPECT_EQ(call->num_entries, 1);
  EXPECT_EQ(call->cur_index, 0);
  EXPECT_EQ(ca_->call_pending, 0);
  EXPECT_TRUE(fake_hv().pvalidates.empty());  // never PVALIDATE below VMPL 0
  EXPECT_EQ(decompressor_ghcb.protocol_version, 2);
}

TEST_F(SnpPagesTest, SvsmCallThroughTheMsrProtocol) {
  with_svsm();
  fake_cpu().msrs[MSR_GHCB] = 0x55000;
  fake_hv().svsm.results = {SVSM_ERR_BUSY, 0};
  // The entry is built from the second argument, the physical address 0x8000, and a rescind leaves
  // the 0x4 bit clear. The same entry is sent twice because the first answer is busy.
  set_page_validation(0x7000, 0x8000, false);
  EXPECT_EQ(fake_hv().msr_requests(), (std::vector<u64>{0x016, 0x016}));
  EXPECT_EQ(fake_hv().svsm.entries, (std::vector<u64>{0x8000, 0x8000}));
  EXPECT_EQ(fake_cpu().msrs[MSR_GHCB], 0x55000u);
}

TEST_F(SnpPagesTest, SvsmFailuresTerminate) {
  // Each row breaks one step of the call: the SVSM never takes it, it returns a result that is not
  // worth a retry (5), or the hypervisor's reply carries an error or the wrong response code. They
  // all must end with 1/2, the reason a failed PVALIDATE gives.
  struct Row {
    bool ghcb;
    std::function<void()> setup;
  } rows[] = {
      {true, [] { fake_hv().svsm.takes_call = false; }},
      {false, [] { fake_hv().svsm.takes_call = false; }},
      {true, [] { fake_hv().svsm.results = {5}; }},
      {false, [] { fake_hv().svsm.results = {5}; }},
      {true, [] { fake_hv().tamper_ghcb = [](ghcb *g) { g->save.sw_exit_info_1 = 2; }; }},
      {true, [] {
         fake_hv().tamper_ghcb = [](ghcb *g) {
           // The event word 0x8000030e has the valid bit 31, type 3 (exception) and vector 14,
           // page fault. It is treated as an ordinary failed call.
           g->save.sw_exit_info_1 = 1;
           g->save.sw_exit_info_2 = 0x8000030e;  // not an exception the guest takes
         };
       }},
      {false, [] { fake_hv().tamper_msr = [](u64, u64 &resp) { resp = 0x018; }; }},
      {false, [] { fake_hv().tamper_msr = [](u64, u64 &resp) { resp = 0x100000017; }; }},
  };
  for (auto &r : rows) {
    // SetUp clears active_ghcb and the VMPL, so with_svsm and the choice of route have to come
    // after it.
    SetUp();
    with_svsm();
    if (r.ghcb) active_ghcb = &decompressor_ghcb;
    r.setup();
    GuestTerminated t = expect_termination([] { set_page_validation(0x7000, 0x7000, true); });
    EXPECT_EQ(t.reason_set, 1u);
    EXPECT_EQ(t.reason_code, 2u);
  }
}

TEST_F(SnpPagesTest, SvsmExceptionRequestIsFatal) {
  EXPECT_DEATH(
      {
        with_svsm();
        active_ghcb = &decompressor_ghcb;
        fake_hv().tamper_ghcb = [](ghcb *g) {
          g->save.sw_exit_info_1 = 1;
          // 0x80000b0d is valid, carries an error code (bit 11), and names type 3 with vector 13,
          // general protection. The guest does act on this exception, which ends in the fatal
          // message and not in a termination request.
          g->save.sw_exit_info_2 = 0x80000b0d;
        };
        console_capture_on();
        set_page_validation(0x7000, 0x7000, true);
      },
      "SNP: Hypervisor requested exception");
}

TEST_F(SnpPagesTest, SvsmCallMasksInterruptsAndRestoresThem) {
  with_svsm();
  fake_hv().irq_enabled = true;
  set_page_validation(0x7000, 0x7000, true);
  EXPECT_TRUE(fake_hv().irq_enabled);
  fake_hv().irq_enabled = false;
  set_page_validation(0x9000, 0x9000, true);
  EXPECT_FALSE(fake_hv().irq_enabled);
  // The fake samples the interrupt flag during each call. It must be off both times, since a
  // handler making its own call would overwrite the calling area and GHCB state in use; afterwards
  // the caller's setting is back, whichever it was.
  EXPECT_EQ(fake_hv().svsm.irq_during, (std::vector<bool>{false, false}));
}

TEST_F(SnpPagesTest, SnpDetection) {
  // Clears the cached status, so that detection has to work from CPUID and the status MSR.
  cached_sev_status_msr = 0;
  fake_cpu().set_cpuid(0x8000001f, {0x2 | CPUID_SEV_EAX_SVSM_CAA_MSR, 0, 0, 0});
  fake_cpu().msrs[MSR_SEV_STATUS] = SEV_STATUS_SEV | SEV_STATUS_SEV_ES;
  EXPECT_FALSE(snp_guest_detected());
  fake_cpu().msrs[MSR_SEV_STATUS] = SNP;  // a negative answer is probed again
  fake_cpu().msrs[MSR_SVSM_CAA] = 0x9f000;
  fake_cpu().map_phys(0x9f000, 4096);
  EXPECT_TRUE(snp_guest_detected());
  // VMPLs run from 0 to 3, so 0xff is no real level. Being nonzero is enough to send validation to
  // the SVSM.
  EXPECT_EQ(guest_vmpl_level, 0xff);
  EXPECT_EQ(svsm_calling_area_pa, 0x9f000u);
  EXPECT_EQ(svsm_calling_area, hw_phys(0x9f000));
  fake_cpu().msrs[MSR_SEV_STATUS] = 0;  // a positive one is not
  EXPECT_TRUE(snp_guest_detected());
}

TEST_F(SnpPagesTest, SnpDetectionKeepsAKnownSvsm) {
  fake_cpu().set_cpuid(0x8000001f, {0x2 | CPUID_SEV_EAX_SVSM_CAA_MSR, 0, 0, 0});
  fake_cpu().msrs[MSR_SEV_STATUS] = SNP;
  fake_cpu().msrs[MSR_SVSM_CAA] = 0x9f000;
  guest_vmpl_level = 1;
  // A calling area that is already known wins over the 0x9f000 in the MSR, and the VMPL of 1 is
  // not replaced by 0xff.
  svsm_calling_area_pa = 0x1234000;
  EXPECT_TRUE(snp_guest_detected());
  EXPECT_EQ(guest_vmpl_level, 1);
  EXPECT_EQ(svsm_calling_area_pa, 0x1234000u);
  // Without the calling-area MSR the guest stays on PVALIDATE.
  sev_test_reset();
  // The reset dropped the processor's CPUID values along with the remembered positive answer, so
  // both leaves are set again.
  fake_cpu().set_cpuid(0x80000000, {0x8000001f, 0, 0, 0});
  fake_cpu().set_cpuid(0x8000001f, {0x2, 0, 0, 0});
  fake_cpu().msrs[MSR_SEV_STATUS] = SNP;
  EXPECT_TRUE(snp_guest_detected());
  EXPECT_EQ(guest_vmpl_level, 0);
}

}  // namespace
