// SEV/SEV-ES/SEV-SNP set-up: detection, protocol negotiation, the CC blob
// and its pages, the SVSM, SNP feature refusal and the read-back check.
#include <gtest/gtest.h>

#include <boot/boot_params.h>
#include <boot/coco/sev_info.h>
#include <boot/efi/efi.h>

#include <cstring>
#include <functional>
#include <memory>

#include "coco/ghcb.h"
#include "coco/sev_cpuid.h"
#include "coco/sev_setup.h"
#include "coco/snp_pages.h"
#include "coco/test/sev_test_support.h"
#include "decompressor/params.h"
#include "fakes/hypervisor/vc_trap.h"

namespace {

// Runs SEV guest set-up and its later checks against a fake processor and hypervisor. The fixture
// lays out a valid CC blob, CPUID table and secrets page in fake physical memory; a typical test
// then picks a SEV status, publishes the blob through setup_data or the EFI tables, spoils one
// thing, and checks the globals, the hypervisor log or the termination reason. Set-up leaves its
// results in process-wide globals, so tests that run it over a table of rows call SetUp again for
// each row.
constexpr u64 SEV = SEV_STATUS_SEV, ES = SEV | SEV_STATUS_SEV_ES, SNP = ES | SEV_STATUS_SNP;
// One page each, and below 4 GiB, because the setup_data payload and efi_systab carry only 32 bits
// of an address.
constexpr u64 BLOB = 0x100000, CPUID_PAGE = 0x101000, SECRETS = 0x102000, CAA = 0x103000, SETUP_DATA = 0x104000,
              SYSTAB = 0x105000, CONFIG = 0x106000;

// The argument t is expanded twice, so an expect_termination call written in place runs its lambda
// once for each field and has to end the same way both times.
#define EXPECT_REASON(t, set, code)   \
  do {                                \
    EXPECT_EQ((t).reason_set, set);   \
    EXPECT_EQ((t).reason_code, code); \
  } while (0)

// Members are public because the spoil functions in the row tables reach them through a plain
// SevSetupTest reference. Only bp_ is owned here; the other pointers lead into the fake
// processor's physical memory.
class SevSetupTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Has to come first: it starts a new fake platform, on which the CPUID values and mappings
    // below are then built.
    sev_test_reset();
    bp_ = std::make_unique<boot_params>();
    // A stale nonzero value, so a test that expects 0 proves that set-up cleared the field and did
    // not just leave it alone.
    bp_->cc_blob_address = 0xdeadbeef;
    // By default the SEV leaf exists, EAX bit 1 reports SEV, and EBX puts the encryption bit at
    // 51, which gives the mask 1 << 51 = 0x0008000000000000.
    processor(0x8000001f, 0x2, 51);
    // The records the firmware hands over, in fake physical memory.
    blob_ = reinterpret_cast<cc_blob_sev_info *>(fake_cpu().map_phys(BLOB, 4096));
    table_ = reinterpret_cast<snp_cpuid_table *>(fake_cpu().map_phys(CPUID_PAGE, 4096));
    secrets_ = reinterpret_cast<snp_secrets_page *>(fake_cpu().map_phys(SECRETS, 4096));
    fake_cpu().map_phys(CAA, 4096);
    sd_ = fake_cpu().map_phys(SETUP_DATA, 4096);
    systab_ = reinterpret_cast<efi_system_table_64_t *>(fake_cpu().map_phys(SYSTAB, 4096));
    config_ = reinterpret_cast<efi_config_table_64_t *>(fake_cpu().map_phys(CONFIG, 4096));
    blob_->magic = CC_BLOB_MAGIC;
    blob_->cpuid_phys = CPUID_PAGE;
    blob_->cpuid_len = 4096;
    blob_->secrets_phys = SECRETS;
    blob_->secrets_len = 4096;
    table_->count = 2;
    table_->fn[0] = {0x80000000, 0, 0, 0, 0x8000001f, 0, 0, 0, 0};
    // The table says bit 47 where the processor says 51, so the resulting mask shows which of the
    // two was asked.
    table_->fn[1] = {0x8000001f, 0, 0, 0, 0x2, 47, 0, 0, 0};
    // These matter only when the fake runs below VMPL 0: a nonzero size, a page-aligned calling
    // area and a guest VMPL other than 0. BadSvsmRecords breaks them one by one.
    secrets_->svsm_size = 0x400000;
    secrets_->svsm_caa = CAA;
    secrets_->svsm_guest_vmpl = 1;
  }
  // A max_ext below 0x8000001f hides the SEV leaf, whatever the second leaf is set to.
  void processor(u32 max_ext, u32 sev_eax, u32 cbit) {
    fake_cpu().set_cpuid(0x80000000, {max_ext, 0, 0, 0});
    fake_cpu().set_cpuid(0x8000001f, {sev_eax, cbit, 0, 0});
  }
  void status(u64 s) { fake_cpu().msrs[MSR_SEV_STATUS] = s; }
  // The blob as a setup_data record of type 7 holding `address`.
  void blob_in_setup_data(u64 at, u32 address, u64 next = 0) {
    setup_data sd = {next, SD_CC_BLOB, 4};
    std::memcpy(hw_phys(at), &sd, sizeof sd);
    std::memcpy(hw_phys(at + sizeof sd), &address, 4);
    // Only the first call sets the list head. A later record is reached through the `next` of an
    // earlier one, so the caller has to link them.
    if (!bp_->hdr.setup_data) bp_->hdr.setup_data = at;
  }
  void blob_in_efi_table(u64 address) {
    bp_->efi_info.efi_loader_signature = EFI_LOADER_SIGNATURE_64;
    bp_->efi_info.efi_systab = (u32)SYSTAB;
    systab_->nr_tables = 2;
    systab_->tables = CONFIG;
    // A different GUID in entry 0 makes the search walk on to entry 1. Unlike the setup_data
    // payload, the table field holds a full 64-bit address.
    config_[0].guid = ACPI_20_TABLE_GUID;
    config_[1].guid = CC_BLOB_TABLE_GUID;
    config_[1].table = address;
  }
  std::unique_ptr<boot_params> bp_;
  cc_blob_sev_info *blob_;
  snp_cpuid_table *table_;
  snp_secrets_page *secrets_;
  u8 *sd_;
  efi_system_table_64_t *systab_;
  efi_config_table_64_t *config_;
};

TEST_F(SevSetupTest, NoSevLeafOnlyClearsTheBlobAddress) {
  // The highest extended leaf is one short of 0x8000001f, so the SNP status set next must not be
  // taken up at all.
  processor(0x8000001e, 0x2, 51);
  status(SNP);
  setup_sev_guest(bp_.get());
  EXPECT_EQ(bp_->cc_blob_address, 0u);
  EXPECT_EQ(cached_sev_status_msr, 0u);
  EXPECT_EQ(encryption_bit_mask, 0u);
  EXPECT_TRUE(fake_hv().log.empty());
  EXPECT_EQ(query_sev_status(), 0u);
  processor(0x8000001f, 0, 51);  // leaf present, SEV bit clear
  EXPECT_EQ(query_sev_status(), 0u);
}

TEST_F(SevSetupTest, PlainSev) {
  status(SEV);
  // Plain SEV has no GHCB protocol to negotiate, so the version stays 0 and the hypervisor sees no
  // request. A null boot_params is accepted on this path.
  setup_sev_guest(nullptr);
  EXPECT_EQ(cached_sev_status_msr, SEV);
  EXPECT_EQ(encryption_bit_mask, 0x0008000000000000u);
  EXPECT_EQ(negotiated_ghcb_version, 0);
  EXPECT_TRUE(fake_hv().log.empty());
  EXPECT_EQ(query_sev_status(), SEV);
}

TEST_F(SevSetupTest, StatusWithoutSevLeavesTheMaskZero) {
  status(0);
  setup_sev_guest(bp_.get());
  EXPECT_EQ(encryption_bit_mask, 0u);
}

TEST_F(SevSetupTest, ProtocolNegotiation) {
  // The result is the highest version both sides know, with the guest knowing 1 and 2. A host
  // offering 2 to 5 gives 2, and 1 to 1 gives 1; 3 to 5 has no overlap and ends with reason 0/1.
  // SEV-SNP needs version 2, so a host stuck at 1 ends with 0/2 there, though it is good enough
  // for SEV-ES.
  struct Row {
    u16 lowest, highest;
    u64 status;
    int version;  // -1: terminated with the expected reason
    u32 set, code;
  } rows[] = {
      {2, 5, ES, 2, 0, 0},  {1, 1, ES, 1, 0, 0},  {1, 1, SNP, -1, 0, 2},
      {3, 5, ES, -1, 0, 1}, {0, 0, ES, -1, 0, 1}, {1, 2, SNP, 2, 0, 0},
  };
  for (const Row &r : rows) {
    SetUp();
    status(r.status);
    fake_hv().version_min = r.lowest;
    fake_hv().version_max = r.highest;
    if (r.version < 0) {
      GuestTerminated t = expect_termination([&] { setup_sev_guest(bp_.get()); });
      EXPECT_REASON(t, r.set, r.code);
    } else {
      setup_sev_guest(bp_.get());
      EXPECT_EQ(negotiated_ghcb_version, r.version);
    }
  }
  SetUp();
  status(ES);
  // Only the low 12 bits, the response code, are replaced. The version fields stay valid, so the
  // code alone must cause the refusal.
  fake_hv().tamper_msr = [](u64, u64 &resp) { resp = (resp & ~0xfffull) | 0x003; };
  EXPECT_REASON(expect_termination([&] { setup_sev_guest(bp_.get()); }), 0u, 1u);
}

TEST_F(SevSetupTest, SnpWithoutBlobAtVmpl0) {
  status(SNP);
  setup_sev_guest(bp_.get());
  EXPECT_EQ(bp_->cc_blob_address, 0u);
  EXPECT_EQ(encryption_bit_mask, 1ull << 51);
  // Exactly two requests are expected: the version exchange, then the hypervisor feature query
  // that SEV-SNP adds.
  EXPECT_EQ(fake_hv().msr_requests(), (std::vector<u64>{GHCB_MSR_SEV_INFO_REQ, GHCB_MSR_HV_FT_REQ}));
  active_boot_params = bp_.get();
  // The read-back check draws its test value from RDRAND, so the fake needs one queued.
  fake_cpu().rdrand_values = {0x1234};
  // With a blob address of 0 there is nothing to map, yet the check still runs and hands its
  // argument back.
  EXPECT_EQ(map_cc_blob_and_check_cbit(0x9000), 0x9000u);
  EXPECT_TRUE(paging_double().ranges.empty());
}

TEST_F(SevSetupTest, SnpHypervisorFeatures) {
  struct Row {
    u64 features;
    u32 code_seen;
    u8 vmpl;
    u32 set, code;
  } rows[] = {
      {0, GHCB_MSR_HV_FT_RESP, 0, 0, 2},       // no SEV-SNP feature
      {1, GHCB_MSR_HV_FT_RESP + 1, 0, 0, 2},   // wrong response
      {1, GHCB_MSR_HV_FT_RESP, 1, 1, 3},       // below VMPL 0 without an SVSM
  };
  for (const Row &r : rows) {
    SetUp();
    status(SNP);
    fake_hv().features = r.features;
    fake_hv().vmpl = r.vmpl;
    u32 code = r.code_seen;
    // Matching on the request code leaves the version exchange untouched, so each row gets as far
    // as the feature query before it fails.
    fake_hv().tamper_msr = [code](u64 req, u64 &resp) {
      if ((req & 0xfff) == GHCB_MSR_HV_FT_REQ) resp = (resp & ~0xfffull) | code;
    };
    EXPECT_REASON(expect_termination([&] { setup_sev_guest(bp_.get()); }), r.set, r.code);
  }
}

TEST_F(SevSetupTest, BlobFromSetupData) {
  status(SNP);
  blob_in_setup_data(SETUP_DATA, (u32)BLOB);
  // Table and processor agree on 51 here, so this test does not tell which one supplied the mask.
  // BlobAnsweredFromTheTableThroughTheEarlyHandler does, with 47 against 51.
  table_->fn[1].ebx = 51;
  setup_sev_guest(bp_.get());
  EXPECT_EQ(bp_->cc_blob_address, BLOB);
  EXPECT_EQ(snp_cpuid_mirror.count, 2u);
  EXPECT_EQ(table_max_extended_leaf, 0x8000001fu);
  EXPECT_EQ(guest_vmpl_level, 0);  // at VMPL 0 the secrets page is not consulted
  EXPECT_EQ(encryption_bit_mask, 1ull << 51);
}

TEST_F(SevSetupTest, TheFirstType7RecordEndsTheSearch) {
  status(SNP);
  // A type 7 record ends the walk even when it holds address 0. The good blob behind it is not
  // reached, and set-up goes on as if there were none.
  blob_in_setup_data(SETUP_DATA, 0, SETUP_DATA + 0x100);
  blob_in_setup_data(SETUP_DATA + 0x100, (u32)BLOB);
  setup_sev_guest(bp_.get());
  EXPECT_EQ(bp_->cc_blob_address, 0u);
  EXPECT_EQ(snp_cpuid_mirror.count, 0u);
}

TEST_F(SevSetupTest, EfiTablePreferredToSetupData) {
  status(SNP);
  fake_cpu().map_phys(0x200000, 4096);  // a bad blob named by setup_data
  // Had this record been used, set-up would have ended the guest, as the rows with a wrong magic
  // in BadBlobs show; returning normally proves that the EFI entry won.
  blob_in_setup_data(SETUP_DATA, 0x200000);
  blob_in_efi_table(BLOB);
  setup_sev_guest(bp_.get());
  EXPECT_EQ(bp_->cc_blob_address, BLOB);
}

TEST_F(SevSetupTest, BlobAbove4GiBIsUsedButNotHandedOnTruncated) {
  status(SNP);
  // This is 0x100100000, whose low 32 bits are 0x100000, the address of the good blob in BLOB. A
  // truncated hand-over would therefore look valid, which is why the field must read 0 instead.
  u64 high = 0x100000000ull + BLOB;
  std::memcpy(fake_cpu().map_phys(high, 4096), blob_, sizeof(cc_blob_sev_info));
  blob_in_efi_table(high);
  setup_sev_guest(bp_.get());
  EXPECT_EQ(snp_cpuid_mirror.count, 2u);
  EXPECT_EQ(bp_->cc_blob_address, 0u);
}

TEST_F(SevSetupTest, BadBlobs) {
  // A wrong magic ends with reason 0/2, an unusable CPUID page with 1/4. The limits are tested
  // right at the edge: 4095 is one byte short of a page, and 65 is one entry more than the 64 that
  // the end of this test accepts.
  struct Row {
    std::function<void(SevSetupTest &)> spoil;
    u64 status;
    u32 set, code;
  } rows[] = {
      {[](SevSetupTest &t) { t.blob_->magic = 0; }, SNP, 0, 2},
      {[](SevSetupTest &t) { t.blob_->magic = 0; }, ES, 0, 2},  // even without SEV-SNP
      {[](SevSetupTest &t) { t.blob_->cpuid_phys = 0; }, SNP, 1, 4},
      {[](SevSetupTest &t) { t.blob_->cpuid_len = 4095; }, SNP, 1, 4},
      {[](SevSetupTest &t) { t.table_->count = 0; }, SNP, 1, 4},
      {[](SevSetupTest &t) { t.table_->count = 65; }, SNP, 1, 4},
  };
  for (const Row &r : rows) {
    SetUp();
    status(r.status);
    blob_in_setup_data(SETUP_DATA, (u32)BLOB);
    r.spoil(*this);
    EXPECT_REASON(expect_termination([&] { setup_sev_guest(bp_.get()); }), r.set, r.code);
  }
  SetUp();
  status(SNP);
  blob_in_setup_data(SETUP_DATA, (u32)BLOB);
  table_->count = 64;
  setup_sev_guest(bp_.get());
  EXPECT_EQ(snp_cpuid_mirror.count, 64u);
}

TEST_F(SevSetupTest, SvsmFromTheSecretsPage) {
  status(SNP);
  fake_hv().vmpl = 1;
  blob_in_setup_data(SETUP_DATA, (u32)BLOB);
  setup_sev_guest(bp_.get());
  EXPECT_EQ(guest_vmpl_level, 1);
  EXPECT_EQ(svsm_calling_area_pa, CAA);
  EXPECT_EQ(svsm_calling_area, hw_phys(CAA));
  // The firmware's entry holds only 0x2 in EAX. Set-up adds the calling-area MSR bit to the
  // mirrored entry for leaf 0x8000001f and must leave other leaves alone.
  EXPECT_TRUE(snp_cpuid_mirror.fn[1].eax & CPUID_SEV_EAX_SVSM_CAA_MSR);
  EXPECT_FALSE(snp_cpuid_mirror.fn[0].eax & CPUID_SEV_EAX_SVSM_CAA_MSR);
}

TEST_F(SevSetupTest, BadSvsmRecords) {
  // All of these use reason set 1, with a code for each kind of fault: 6 for the secrets page
  // itself, 7 for no SVSM, 8 for a guest said to be at VMPL 0, 9 for a calling area off a page
  // boundary. A secrets length of 8192 is refused although it is more than a page.
  struct Row {
    std::function<void(SevSetupTest &)> spoil;
    u32 code;
  } rows[] = {
      {[](SevSetupTest &t) { t.blob_->secrets_phys = 0; }, 6},
      {[](SevSetupTest &t) { t.blob_->secrets_len = 8192; }, 6},
      {[](SevSetupTest &t) { t.secrets_->svsm_size = 0; }, 7},
      {[](SevSetupTest &t) { t.secrets_->svsm_guest_vmpl = 0; }, 8},
      {[](SevSetupTest &t) { t.secrets_->svsm_caa = CAA + 8; }, 9},
      {[](SevSetupTest &t) { fake_hv().features = 1; }, 3},  // no multiple-VMPL support
  };
  for (const Row &r : rows) {
    SetUp();
    status(SNP);
    fake_hv().vmpl = 1;
    blob_in_setup_data(SETUP_DATA, (u32)BLOB);
    r.spoil(*this);
    EXPECT_REASON(expect_termination([&] { setup_sev_guest(bp_.get()); }), 1u, r.code);
  }
}

TEST_F(SevSetupTest, BlobAnsweredFromTheTableThroughTheEarlyHandler) {
  status(SNP);
  blob_in_setup_data(SETUP_DATA, (u32)BLOB);
  table_->fn[1].ebx = 47;  // the table's position wins over the hypervisor's 51
  // From here CPUID traps to the early handler, which asks the hypervisor until the table has been
  // copied and answers from the copy afterwards.
  vc_trap_enable(VcStage::Early);
  setup_sev_guest(bp_.get());
  EXPECT_EQ(encryption_bit_mask, 1ull << 47);
  // Only the first probe went to the hypervisor (MSR protocol, four each).
  size_t cpuid_requests = 0;
  for (u64 r : fake_hv().msr_requests()) cpuid_requests += (r & 0xfff) == GHCB_MSR_CPUID_REQ;
  // The first probe reads leaves 0x80000000 and 0x8000001f at one request per register, so 2 × 4 =
  // 8. A higher count would mean that CPUID still went to the hypervisor after the blob was
  // loaded.
  EXPECT_EQ(cpuid_requests, 8u);
}

// CPUID that reports SEV twice (the probe before the blob) and then not.
cpuid_regs sev_then_none(u32 leaf, u32) {
  // Lives as long as the process and is not reset. It is advanced inside a death test's child
  // process, so the parent's copy stays at 0.
  static int calls = 0;
  if (++calls > 2) return {0, 0, 0, 0};
  return leaf == 0x80000000 ? cpuid_regs{0x8000001f, 0, 0, 0} : cpuid_regs{2, 51, 0, 0};
}

TEST_F(SevSetupTest, BlobAndCpuidOrStatusDisagree) {
  // These mismatches print a message and halt instead of asking for a termination, so they need a
  // death test. Capture copies the console to stderr, where the pattern is matched.
  EXPECT_DEATH(
      {
        status(SNP);
        blob_in_setup_data(SETUP_DATA, (u32)BLOB);
        fake_cpu().cpuid_trap = sev_then_none;
        console_capture_on();
        setup_sev_guest(bp_.get());
      },
      "SEV-SNP support indicated by CC blob, but not CPUID.");
  // The first block changed only its child process, so this one starts from the state SetUp left,
  // with no CPUID trap installed.
  EXPECT_DEATH(
      {
        status(ES);
        blob_in_setup_data(SETUP_DATA, (u32)BLOB);
        console_capture_on();
        setup_sev_guest(bp_.get());
      },
      "SEV-SNP supported indicated by CC blob, but not SEV status MSR.");
}

TEST_F(SevSetupTest, UnsupportedFeatureBits) {
  // Bit 2 (0x4) is the SEV-SNP bit. Without it, as in 0x3 | 0x8, the answer is 0 whatever else is
  // set. With it, the refused bits come back as a mask: 0x80017 gives 0x80010, while 0x20000 is
  // let through.
  struct Row {
    u64 status, bits;
  } rows[] = {{0x7, 0}, {0x5 | 0x8, 0x8}, {0x3 | 0x8, 0}, {0x7 | 0x20000, 0}, {0x7 | 0x10 | 0x80000, 0x80010}};
  for (const Row &r : rows) EXPECT_EQ(unsupported_snp_features(r.status), r.bits) << std::hex << r.status;
}

TEST_F(SevSetupTest, RefuseUnsupportedSnp) {
  cached_sev_status_msr = SNP | 0x4000;  // supported extra feature
  refuse_unsupported_snp();
  EXPECT_TRUE(fake_hv().log.empty());

  cached_sev_status_msr = SNP | 0x8;
  // Version 1 keeps the termination on the MSR protocol, which has room for the reason but not for
  // the offending bits.
  negotiated_ghcb_version = 1;
  EXPECT_REASON(expect_termination([] { refuse_unsupported_snp(); }), 0u, 2u);
  EXPECT_FALSE(expect_termination([] { refuse_unsupported_snp(); }).through_ghcb);

  sev_test_reset();
  cached_sev_status_msr = SNP | 0x8;
  negotiated_ghcb_version = 2;
  // Sharing the GHCB page rescinds its validation, and PVALIDATE counts a change to the state a
  // page is already in as a failure, so the page has to start out validated.
  fake_hv().validated[reinterpret_cast<u64>(&decompressor_ghcb)] = true;
  GuestTerminated t = expect_termination([] { refuse_unsupported_snp(); });
  EXPECT_TRUE(t.through_ghcb);
  EXPECT_REASON(t, 0u, 2u);
  EXPECT_EQ(t.data, 0x8u);
  EXPECT_EQ(active_ghcb, &decompressor_ghcb);
  // Exit info 1 packs the reason as set | code << 4, so set 0 and code 2 give 0x20. The
  // unsupported bits travel separately, as the data checked above.
  EXPECT_EQ(fake_hv().log.back().info1, 0x20u);

  sev_test_reset();
  cached_sev_status_msr = SNP | 0x8;
  negotiated_ghcb_version = 2;
  // If the GHCB page cannot be shared, the same reason still has to reach the hypervisor, this
  // time through the MSR protocol.
  paging_double().unencrypted_rc = -12;
  t = expect_termination([] { refuse_unsupported_snp(); });
  EXPECT_FALSE(t.through_ghcb);
  EXPECT_REASON(t, 0u, 2u);
}

TEST_F(SevSetupTest, MapsTheBlobAndItsCpuidPage) {
  cached_sev_status_msr = SNP;
  bp_->cc_blob_address = (u32)BLOB;
  blob_->cpuid_len = 0x2000;
  active_boot_params = bp_.get();
  EXPECT_EQ(map_cc_blob_and_check_cbit(0x9000), 0x9000u);
  // The blob is mapped by the size of its structure, 40 bytes, and the CPUID area by the length
  // the blob states, here 0x2000 and not a fixed page.
  EXPECT_EQ(paging_double().ranges,
            (std::vector<std::pair<u64, u64>>{{BLOB, BLOB + 40}, {CPUID_PAGE, CPUID_PAGE + 0x2000}}));
}

TEST_F(SevSetupTest, ReadbackThroughTheNewTables) {
  EXPECT_EQ(cbit_readback_64(0x7000), 0x7000u);  // no SEV: nothing to check
  EXPECT_TRUE(fake_hv().cr3_probes.empty());

  encryption_bit_mask = 1ull << 51;
  cached_sev_status_msr = SEV;
  // 0xb0 is PGE (0x80), PAE (0x20) and PSE (0x10). Whatever the check does to global pages in
  // between, CR4 has to come back unchanged.
  fake_cpu().cr4 = 0xb0;  // PGE among others
  fake_cpu().rdrand_values = {0x1122334455667788ull};
  EXPECT_EQ(cbit_readback_64(0x7000), 0x7000u);
  EXPECT_EQ(fake_hv().cr3_probes, std::vector<u64>{0x7000});
  EXPECT_EQ(cbit_check_value, 0x1122334455667788ull);
  EXPECT_EQ(fake_cpu().cr4, 0xb0u);

  // A value that reads back differently halts the guest. The fake turns that halt into an
  // exception, so the test can go on.
  fake_hv().cbit_mismatch = true;
  fake_cpu().rdrand_values = {1};
  EXPECT_THROW(cbit_readback_64(0x7000), CbitHalted);
}

}  // namespace
