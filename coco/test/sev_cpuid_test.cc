// SNP CPUID table: installation, lookup, fix-ups, XSAVE sizes, and CPUID
// through the GHCB page and the MSR protocol.
#include <gtest/gtest.h>

#include "coco/ghcb.h"
#include "coco/sev_cpuid.h"
#include "coco/test/sev_test_support.h"

namespace {

// Builds small SNP CPUID tables by hand, installs them and compares what the lookup returns with
// values worked out in advance. Tests start from reset fakes, install entries, set live state such
// as CR4, XCR0 and the hypervisor's CPUID answers, and then look leaves up. Table values come back
// as installed, except for fields the lookup computes from live state or asks of the hypervisor,
// through a GHCB page or, without one, over the MSR protocol. The last tests cover bad hypervisor
// answers and the MSR exchange by itself.
snp_cpuid_fn entry(u32 leaf, u32 sub, u32 eax, u32 ebx = 0, u32 ecx = 0, u32 edx = 0, u64 xcr0 = 0, u64 xss = 0) {
  snp_cpuid_fn e = {};
  e.eax_in = leaf;
  e.ecx_in = sub;
  e.xcr0_in = xcr0;
  e.xss_in = xss;
  e.eax = eax;
  e.ebx = ebx;
  e.ecx = ecx;
  e.edx = edx;
  return e;
}

class CpuidTableTest : public ::testing::Test {
 protected:
  void SetUp() override { sev_test_reset(); }
  // Keeps the entries in the order given, duplicates included, so a test can check which of two
  // matching entries is used.
  void install(std::initializer_list<snp_cpuid_fn> entries) {
    snp_cpuid_table t = {};
    for (const snp_cpuid_fn &e : entries) t.fn[t.count++] = e;
    snp_cpuid_install(&t);
  }
  cpuid_leaf lookup(u32 fn, u32 subfn, int expect = 0) {
    // The null GHCB sends questions for the hypervisor over the MSR protocol. The 0xdead outputs
    // let a test tell a zero that was written from a register left alone.
    cpuid_leaf leaf = {fn, subfn, 0xdead, 0xdead, 0xdead, 0xdead};
    EXPECT_EQ(cpuid_from_table(nullptr, nullptr, &leaf), expect) << std::hex << fn << "/" << subfn;
    return leaf;
  }
};

TEST_F(CpuidTableTest, NoTableAnswersNothing) {
  for (u32 fn : {0u, 1u, 0xdu, 0x80000000u}) lookup(fn, 0, CPUID_ENOTABLE);
}

TEST_F(CpuidTableTest, InstallationDerivesMaxima) {
  install({entry(0, 0, 0xd), entry(0x40000000, 0, 0x40000001), entry(0x80000000, 0, 0x80000008),
           entry(0x80000000, 0, 0x8000001f)});
  EXPECT_EQ(table_max_basic_leaf, 0xdu);
  EXPECT_EQ(table_max_hypervisor_leaf, 0x40000001u);
  EXPECT_EQ(table_max_extended_leaf, 0x8000001fu);  // the later entry wins
  EXPECT_EQ(snp_cpuid_mirror.count, 4u);
}

TEST_F(CpuidTableTest, SubleafIndexedLeaves) {
  const u32 indexed[] = {4, 7, 0xb, 0xd, 0xf, 0x10, 0x12, 0x14, 0x17, 0x18, 0x1d, 0x1e, 0x1f, 0x24, 0x8000001d};
  for (u32 fn : indexed) EXPECT_TRUE(cpuid_leaf_has_subleaves(fn)) << std::hex << fn;
  for (u32 fn : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 0xcu, 0x25u, 0x80000000u, 0x8000001eu, 0x8000001fu})
    EXPECT_FALSE(cpuid_leaf_has_subleaves(fn)) << std::hex << fn;
}

TEST_F(CpuidTableTest, LookupBySubleafAndZerosInsideTheRange) {
  install({entry(0, 0, 0x10), entry(4, 2, 0x1234, 5, 6, 7), entry(0x80000000, 0, 0x80000008)});
  cpuid_leaf l = lookup(4, 2);
  EXPECT_EQ(l.eax, 0x1234u);
  EXPECT_EQ(l.edx, 7u);
  l = lookup(4, 5);  // no entry, but inside the basic range: zeros
  EXPECT_EQ(l.eax | l.ebx | l.ecx | l.edx, 0u);
  l = lookup(0x80000000, 5);  // not subleaf-indexed: the subleaf is ignored
  EXPECT_EQ(l.eax, 0x80000008u);
  l = lookup(0x40000000, 0);  // outside every range of the table
  EXPECT_EQ(l.eax | l.ebx | l.ecx | l.edx, 0u);
  // Table hits and zero answers for these leaves must be settled without asking the hypervisor.
  EXPECT_TRUE(fake_hv().log.empty());
}

TEST_F(CpuidTableTest, XsaveEntriesForX87SseOnly) {
  // Both entries are for leaf 0xd, subleaf 0, and differ in xcr0_in, 7 against 3. Trying both
  // orders shows that the one for 3 is chosen by its recorded mask and not by its position.
  for (bool reversed : {false, true}) {
    sev_test_reset();
    snp_cpuid_fn a = entry(0xd, 0, 7, 0x340, 0, 0, 7), b = entry(0xd, 0, 3, 0x240, 0, 0, 3);
    if (reversed)
      install({entry(0, 0, 0xd), b, a});
    else
      install({entry(0, 0, 0xd), a, b});
    EXPECT_EQ(lookup(0xd, 0).eax, 3u);
  }
}

TEST_F(CpuidTableTest, XsaveSizes) {
  install({entry(0, 0, 0xd), entry(0xd, 0, 7, 0, 0, 0, 1), entry(0xd, 1, 0x2, 0, 0, 0, 1),
           entry(0xd, 2, 256, 576)});
  fake_cpu().cr4 |= 1u << 18;  // OSXSAVE
  fake_hv().xcr0 = 7;
  // The entry holds 0 in EBX, so the size is computed: component 2 has size 256 at offset 576, and
  // 576 + 256 = 832. The entry was recorded for XCR0 1 and is still found while XCR0 is 7.
  EXPECT_EQ(lookup(0xd, 0).ebx, 832u);
  EXPECT_EQ(lookup(0xd, 1).ebx, 832u);  // compacted, XSAVEC reported

  sev_test_reset();
  install({entry(0, 0, 0xd), entry(0xd, 1, 0x0, 0, 0, 0, 1), entry(0xd, 2, 256, 576)});
  fake_cpu().cr4 |= 1u << 18;
  fake_hv().xcr0 = 7;
  lookup(0xd, 1, CPUID_EINVAL);  // neither XSAVEC nor XSAVES

  sev_test_reset();
  install({entry(0, 0, 0xd), entry(0xd, 0, 7, 0, 0, 0, 1), entry(0xd, 2, 256, 576)});
  fake_cpu().cr4 |= 1u << 18;
  fake_hv().xcr0 = 0x27;  // component 5 enabled, no entry for it
  lookup(0xd, 0, CPUID_EINVAL);
}

TEST_F(CpuidTableTest, XsavesAddsSupervisorComponents) {
  install({entry(0, 0, 0xd), entry(0xd, 1, 0x8, 0, 0, 0, 1), entry(0xd, 2, 256, 576), entry(0xd, 8, 16, 0)});
  fake_cpu().cr4 |= 1u << 18;
  fake_hv().xcr0 = 7;
  fake_cpu().msrs[0xda0] = 1u << 8;  // IA32_XSS
  // XCR0 7 brings in component 2, and bit 8 of IA32_XSS brings in component 8. The 576 is the
  // 512-byte legacy region plus the 64-byte header, so the total is 848.
  EXPECT_EQ(lookup(0xd, 1).ebx, 576u + 256 + 16);
}

TEST_F(CpuidTableTest, Leaf1TakesLiveFieldsFromTheHypervisor) {
  install({entry(0, 0, 0xd)});  // leaf 1 absent but inside the basic range
  fake_cpu().set_cpuid(1, {0x11, 0x07000000 | 0x00ffffff, 0xffffffff, 0xffffffff});
  fake_cpu().cr4 |= 1u << 18;
  cpuid_leaf l = lookup(1, 0);
  EXPECT_EQ(l.eax, 0u);
  // Only the top byte, the initial APIC ID, is taken from the hypervisor's 0x07ffffff.
  EXPECT_EQ(l.ebx, 0x07000000u);
  // The hypervisor sent all ones, yet only OSXSAVE appears, because that bit follows CR4 bit 18.
  EXPECT_EQ(l.ecx, 1u << 27);
  EXPECT_EQ(l.edx, 1u << 9);
  // Without a GHCB the fix-up asked over the MSR protocol, four registers.
  EXPECT_EQ(fake_hv().msr_requests().size(), 4u);
}

TEST_F(CpuidTableTest, FixupsFromControlRegistersAndHypervisor) {
  install({entry(0, 0, 0xd), entry(7, 0, 0, 0, 0x10, 0), entry(0xb, 1, 1, 2, 3, 4),
           entry(0x80000000, 0, 0x8000001e), entry(0x8000001e, 0, 0xaaaa, 0x1234, 0x5678, 9)});
  EXPECT_EQ(lookup(7, 0).ecx, 0u);  // OSPKE follows CR4.PKE: clear
  fake_cpu().cr4 |= 1u << 22;
  EXPECT_EQ(lookup(7, 0).ecx, 0x10u);
  fake_cpu().set_cpuid(0xb, {0, 0, 0, 0x42}, 0);
  fake_cpu().set_cpuid(0xb, {0, 0, 0, 0x99}, 1);
  EXPECT_EQ(lookup(0xb, 1).edx, 0x42u);  // x2APIC ID of subleaf 0
  fake_cpu().set_cpuid(0x8000001e, {0x77, 0xff03, 0xff04, 0});
  cpuid_leaf l = lookup(0x8000001e, 0);
  EXPECT_EQ(l.eax, 0x77u);
  // The low byte comes from the hypervisor and the next one from the table: 0x1234 and 0xff03 give
  // 0x1203. ECX is merged the same way.
  EXPECT_EQ(l.ebx, 0x1203u);
  EXPECT_EQ(l.ecx, 0x5604u);
  EXPECT_EQ(l.edx, 9u);
}

TEST_F(CpuidTableTest, FixupThroughTheGhcbPage) {
  install({entry(0, 0, 0xd), entry(1, 0, 0x11, 0x00000800, 0, 0)});
  fake_cpu().set_cpuid(1, {0, 0x05000000, 0, 1u << 9});
  fake_hv().xcr0 = 7;
  fake_cpu().cr4 |= 1u << 18;
  cpuid_leaf leaf = {1, 0, 0, 0, 0, 0};
  ASSERT_EQ(cpuid_from_table(&decompressor_ghcb, nullptr, &leaf), 0);
  EXPECT_EQ(leaf.ebx, 0x05000800u);
  // One exit brings back all four registers, where the MSR protocol needs a request for each.
  EXPECT_EQ(fake_hv().ghcb_exits(), std::vector<u64>{VMEXIT_CPUID});
  EXPECT_EQ(decompressor_ghcb.save.xcr0, 7u);
  EXPECT_TRUE(GHCB_VALID(&decompressor_ghcb, xcr0));
}

TEST_F(CpuidTableTest, HypervisorFailuresTerminateWithCpuidReason) {
  install({entry(0, 0, 0xd)});
  // Leaf 1 has live fields, so the lookup must ask the hypervisor. Set 1 with code 5 is the reason
  // for a failed hypervisor CPUID.
  auto expect_15 = [&](ghcb *g) {
    cpuid_leaf leaf = {1, 0, 0, 0, 0, 0};
    GuestTerminated t = expect_termination([&] { (void)cpuid_from_table(g, nullptr, &leaf); });
    EXPECT_EQ(t.reason_set, 1u);
    EXPECT_EQ(t.reason_code, 5u);
  };
  // Zeroes the bitmap byte that holds RDX's valid bit, so the reply lacks a required register.
  fake_hv().tamper_ghcb = [](ghcb *g) { g->save.valid_bitmap[GHCB_FIELD_BIT(rdx) / 8] = 0; };
  expect_15(&decompressor_ghcb);
  fake_hv().tamper_ghcb = [](ghcb *g) { g->save.sw_exit_info_1 = 2; };
  expect_15(&decompressor_ghcb);
  fake_hv().tamper_msr = [](u64, u64 &resp) { resp = 0; };
  expect_15(nullptr);
}

TEST_F(CpuidTableTest, MsrProtocol) {
  fake_cpu().set_cpuid(7, {1, 2, 3, 4}, 0);
  cpuid_leaf leaf = {7, 1, 0, 0, 0, 0};
  // The request word carries a leaf and a register number but no subleaf, so subleaf 1 is refused
  // before anything is sent.
  EXPECT_EQ(cpuid_via_msr_protocol(&leaf), CPUID_EINVAL);
  EXPECT_TRUE(fake_hv().log.empty());
  leaf = {7, 0, 0, 0, 0, 0};
  EXPECT_EQ(cpuid_via_msr_protocol(&leaf), 0);
  // The leaf sits in bits 63:32, the register number in 31:30 and the request code 4 at the
  // bottom: EBX of leaf 7 is 7 << 32 | 1 << 30 | 4 = 0x740000004.
  EXPECT_EQ(fake_hv().msr_requests(), (std::vector<u64>{0x700000004, 0x740000004, 0x780000004, 0x7c0000004}));
  EXPECT_EQ(leaf.eax, 1u);
  EXPECT_EQ(leaf.ebx, 2u);
  EXPECT_EQ(leaf.ecx, 3u);
  EXPECT_EQ(leaf.edx, 4u);

  // A wrong response code stops the exchange; registers fetched stay.
  fake_hv().log.clear();
  fake_hv().tamper_msr = [](u64 req, u64 &resp) {
    // Register number 2 is ECX, so EAX and EBX arrive, ECX fails and EDX is never requested, which
    // makes three requests.
    if ((req >> 30 & 3) == 2) resp = 0x006;
  };
  leaf = {7, 0, 0, 0, 0, 0};
  EXPECT_EQ(cpuid_via_msr_protocol(&leaf), CPUID_EIO);
  EXPECT_EQ(leaf.ebx, 2u);
  EXPECT_EQ(leaf.ecx, 0u);
  EXPECT_EQ(fake_hv().msr_requests().size(), 3u);
}

}  // namespace
