// GHCB protocol: termination words, exit-result decoding, the boot page's
// preparation, registration and retirement.
#include <gtest/gtest.h>

#include "coco/ghcb.h"
#include "coco/sev_setup.h"
#include "coco/test/sev_test_support.h"

namespace {

// Drives the GHCB code against a fake hypervisor and a paging double, and checks both the results
// and the exact requests and paging calls left behind. Termination surfaces as a GuestTerminated
// exception, so a test can go on and inspect the reason. Hooks on the fake alter replies to reach
// the error paths. The boot page's life runs from preparation, which shares it, registers it under
// SEV-SNP and sets active_ghcb, to retirement, which needs RDRAND and undoes the sharing. The
// fixture resets the common state first, since the page and its pointer are globals.
class GhcbTest : public ::testing::Test {
 protected:
  void SetUp() override { sev_test_reset(); }
};

// Leaf 0 must report at least 1 as the highest leaf, or leaf 1 with its RDRAND bit would count as
// absent. Retiring a prepared page is fatal without RDRAND.
void give_rdrand() {
  fake_cpu().set_cpuid(0, {1, 0, 0, 0});
  fake_cpu().set_cpuid(1, {0, 0, 1u << 30, 0});
}

// Sends a termination request, checks the reason carried by the exception, and returns the newest
// MSR request, which is the word just sent.
u64 terminate_word(u32 set, u32 code) {
  try {
    ghcb_msr_terminate(set, code);
  } catch (const GuestTerminated &t) {
    EXPECT_EQ(t.reason_set, set);
    EXPECT_EQ(t.reason_code, code);
    EXPECT_FALSE(t.through_ghcb);
  }
  return fake_hv().msr_requests().back();
}

TEST_F(GhcbTest, TerminationReasonsMapToMsrWords) {
  // The word is code << 16 | set << 12 | 0x100. Set 1 with code 5 gives 0x50000 + 0x1000 + 0x100 =
  // 0x51100.
  struct Row {
    u32 set, code;
    u64 word;
  } rows[] = {
      {REASON_SET_GENERAL, REASON_GENERAL_REQUEST, 0x100},   {REASON_SET_GENERAL, REASON_PROTOCOL_RANGE, 0x10100},
      {REASON_SET_GENERAL, REASON_SNP_FEATURES, 0x20100},    {REASON_SET_GUEST, REASON_GHCB_REGISTRATION, 0x1100},
      {REASON_SET_GUEST, REASON_PAGE_STATE_CHANGE, 0x11100}, {REASON_SET_GUEST, REASON_PAGE_VALIDATION, 0x21100},
      {REASON_SET_GUEST, REASON_BELOW_VMPL0, 0x31100},       {REASON_SET_GUEST, REASON_BAD_CPUID_PAGE, 0x41100},
      {REASON_SET_GUEST, REASON_HYPERVISOR_CPUID, 0x51100},  {REASON_SET_GUEST, REASON_BAD_SECRETS_PAGE, 0x61100},
      {REASON_SET_GUEST, REASON_SVSM_MISSING, 0x71100},      {REASON_SET_GUEST, REASON_SVSM_VMPL_ZERO, 0x81100},
      {REASON_SET_GUEST, REASON_SVSM_AREA_ALIGNMENT, 0x91100},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(ghcb_msr_term_value(r.set, r.code), r.word);
    EXPECT_EQ(terminate_word(r.set, r.code), r.word) << r.set << "," << r.code;
  }
}

TEST_F(GhcbTest, ExitResultDecoding) {
  // In info2 the low byte is the vector, bits 10:8 the event type (3 is an exception), bit 11 says
  // an error code is present, bit 31 marks the event valid, and the high half is the error code.
  // So 0x0000000580000b0d is vector 13 with error code 5.
  struct Row {
    u64 info1, info2;
    es_result result;
    u64 vector, error_code;  // fi after the exit (error code preset to 0x77)
  } rows[] = {
      {0, 0, ES_OK, 0, 0x77},
      {0x100000000ull, 0, ES_OK, 0, 0x77},  // only the low half counts
      {2, 0, ES_VMM_ERROR, 0, 0x77},
      {1, 0x0000000580000b0dull, ES_EXCEPTION, 13, 5},
      {1, 0x80000b0eull, ES_VMM_ERROR, 0, 0x77},              // #PF is not accepted
      {1, 0x0000000500000b0dull, ES_VMM_ERROR, 0, 0x77},      // event not valid
      {1, 0x8000030dull, ES_EXCEPTION, 13, 0x77},             // no error code
      {1, 0x80000306ull, ES_EXCEPTION, 6, 0x77},
      {1, 0x8000020dull, ES_VMM_ERROR, 0, 0x77},              // type NMI
  };
  for (const Row &r : rows) {
    // The hook holds a reference to the current row, so it is replaced in each pass before the
    // next exit.
    fake_hv().tamper_ghcb = [&](ghcb *g) {
      g->save.sw_exit_info_1 = r.info1;
      g->save.sw_exit_info_2 = r.info2;
    };
    es_em_ctxt ctxt = {};
    // The preset shows whether the error code was written: 0x77 must survive unless the event
    // carries one.
    ctxt.fi.error_code = 0x77;
    EXPECT_EQ(ghcb_exit_call(&decompressor_ghcb, &ctxt, VMEXIT_RDTSC, 0, 0), r.result) << std::hex << r.info2;
    EXPECT_EQ(ctxt.fi.vector, r.vector);
    EXPECT_EQ(ctxt.fi.error_code, r.error_code);
  }
}

TEST_F(GhcbTest, ExitCallFillsControlFields) {
  negotiated_ghcb_version = 2;
  // A stale value here proves that the call itself resets the usage field.
  decompressor_ghcb.ghcb_usage = 9;
  ASSERT_EQ(ghcb_exit_call(&decompressor_ghcb, nullptr, VMEXIT_RDTSC, 0x12, 0x34), ES_OK);
  EXPECT_EQ(decompressor_ghcb.protocol_version, 2);
  EXPECT_EQ(decompressor_ghcb.ghcb_usage, 0u);
  ASSERT_EQ(fake_hv().log.size(), 1u);
  EXPECT_EQ(fake_hv().log[0].request, VMEXIT_RDTSC);
  EXPECT_EQ(fake_hv().log[0].info1, 0x12u);
  EXPECT_EQ(fake_hv().log[0].info2, 0x34u);
  // The hypervisor may rely only on fields whose valid bit is set, so each control field must be
  // marked as well as written.
  EXPECT_TRUE(GHCB_VALID(&decompressor_ghcb, sw_exit_code));
  EXPECT_TRUE(GHCB_VALID(&decompressor_ghcb, sw_exit_info_1));
  EXPECT_TRUE(GHCB_VALID(&decompressor_ghcb, sw_exit_info_2));
  // VMGEXIT finds the page through this MSR, so it must hold the page's address.
  EXPECT_EQ(fake_cpu().msrs[MSR_GHCB], reinterpret_cast<u64>(&decompressor_ghcb));
}

TEST_F(GhcbTest, PrepareSharesZeroesAndPublishes) {
  // Leaves a stale byte in the page, so that zeroing by the preparation can be seen.
  decompressor_ghcb.shared_buffer[5] = 0xaa;
  ASSERT_TRUE(prepare_boot_ghcb());
  EXPECT_EQ(active_ghcb, &decompressor_ghcb);
  EXPECT_EQ(decompressor_ghcb.shared_buffer[5], 0);
  EXPECT_EQ(paging_double().calls, std::vector<std::string>{"unencrypted"});
  EXPECT_TRUE(fake_hv().log.empty());  // no registration without SEV-SNP
}

TEST_F(GhcbTest, PrepareFailsWhenTheBitCannotBeCleared) {
  paging_double().unencrypted_rc = -12;
  EXPECT_FALSE(prepare_boot_ghcb());
  // A page that could not be shared must not be published, or later exits would use it.
  EXPECT_EQ(active_ghcb, nullptr);
}

TEST_F(GhcbTest, SnpRegistersThePage) {
  cached_sev_status_msr = SEV_STATUS_SEV | SEV_STATUS_SEV_ES | SEV_STATUS_SNP;
  u64 page = reinterpret_cast<u64>(&decompressor_ghcb);
  fake_hv().validated[page] = true;  // an ordinary private page of the image
  ASSERT_TRUE(prepare_boot_ghcb());
  EXPECT_EQ(fake_hv().registered_ghcb, page);
  // Shared first (rescind, page-state change), then the registration.
  auto req = fake_hv().msr_requests();
  ASSERT_EQ(req.size(), 2u);
  // Operation 2 in bits 55:52 asks for the page to become shared.
  EXPECT_EQ(req[0], page | 2ull << 52 | GHCB_MSR_PSC_REQ);
  EXPECT_EQ(req[1], page | GHCB_MSR_REG_GPA_REQ);
  // False means the validation is rescinded.
  EXPECT_EQ(fake_hv().pvalidates, (std::vector<std::pair<u64, bool>>{{page, false}}));
}

TEST_F(GhcbTest, RegistrationWithAnotherFrameTerminates) {
  cached_sev_status_msr = SEV_STATUS_SEV | SEV_STATUS_SEV_ES | SEV_STATUS_SNP;
  fake_hv().validated[reinterpret_cast<u64>(&decompressor_ghcb)] = true;
  fake_hv().tamper_msr = [](u64 req, u64 &resp) {
    // Adding 0x1000 moves the returned frame by one page and leaves the response code in the low
    // 12 bits intact, so only the frame comparison can fail.
    if ((req & 0xfff) == GHCB_MSR_REG_GPA_REQ) resp += 0x1000;
  };
  GuestTerminated t = expect_termination([] { (void)prepare_boot_ghcb(); });
  EXPECT_EQ(t.reason_set, 1u);
  EXPECT_EQ(t.reason_code, 0u);
}

TEST_F(GhcbTest, RetireWithoutPageDoesNothingEvenWithoutRdrand) {
  // No page was prepared and RDRAND is absent, so the check for a page has to come before the
  // fatal RDRAND check.
  retire_boot_ghcb();
  EXPECT_TRUE(paging_double().calls.empty());
}

TEST_F(GhcbTest, RetireFallsBackToMsrProtocolBeforeEncrypting) {
  give_rdrand();  // RDRAND
  ASSERT_TRUE(prepare_boot_ghcb());
  retire_boot_ghcb();
  EXPECT_EQ(active_ghcb, nullptr);
  // The pointer must be cleared before the page turns encrypted, because a #VC taken during the
  // change could otherwise still use the page.
  EXPECT_FALSE(paging_double().active_ghcb_at_encrypt);
  EXPECT_EQ(paging_double().calls, (std::vector<std::string>{"unencrypted", "encrypted", "absent"}));
}

TEST_F(GhcbTest, RetireFatalPaths) {
  struct Row {
    bool rdrand;
    int encrypted_rc, absent_rc;
    const char *message;
  } rows[] = {
      {false, 0, 0, "RDRAND instruction not supported - no trusted source of randomness available"},
      {true, -12, 0, "Can't map GHCB page encrypted"},
      {true, 0, -12, "Can't unmap GHCB page"},
  };
  for (const Row &r : rows) {
    // The statement runs in a child process, so it sets up its own state, and nothing it changes
    // reaches the next row.
    EXPECT_DEATH(
        {
          sev_test_reset();
          if (r.rdrand) give_rdrand();
          paging_double().encrypted_rc = r.encrypted_rc;
          paging_double().absent_rc = r.absent_rc;
          console_capture_on();
          if (prepare_boot_ghcb()) retire_boot_ghcb();
        },
        r.message);
  }
}

TEST_F(GhcbTest, OnBootGhcbPage) {
  u64 page = reinterpret_cast<u64>(&decompressor_ghcb);
  EXPECT_TRUE(on_boot_ghcb_page(page));
  EXPECT_TRUE(on_boot_ghcb_page(page + 0xfff));
  EXPECT_FALSE(on_boot_ghcb_page(page + 0x1000));
  // The range covers 0x1000 bytes: offset 0xfff is inside, while offset 0x1000 and the byte before
  // the page are outside.
  EXPECT_FALSE(on_boot_ghcb_page(page - 1));
  give_rdrand();
  ASSERT_TRUE(prepare_boot_ghcb());
  retire_boot_ghcb();
  // The answer depends on the address alone, so it stays true after retirement has cleared
  // active_ghcb.
  EXPECT_TRUE(on_boot_ghcb_page(page + 0x800));
}

}  // namespace
