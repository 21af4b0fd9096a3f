// Host tests of the instruction decoder: the edge cases that matter, every
// truncation of an instruction against a guard page, and prefix
// combinations on the instructions the #VC handlers decode.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "coco/insn/insn.h"

namespace {

using Bytes = std::vector<u8>;

// Fixture holding one decoder state that each test inspects after a decode, failed ones included.
// The tables are filled before every test because the lookups read zeros without them.
class Decode : public ::testing::Test {
 protected:
  void SetUp() override { fill_insn_table_ptrs(); }
  // The decoder keeps pointers into b, and a braced argument is gone once run returns. Later stage
  // calls on `in` are therefore fine only where the stages have already finished and return
  // without reading.
  int run(const Bytes &b, insn_mode mode = INSN_MODE_64) {
    return decode_instruction(&in, b.data(), static_cast<int>(b.size()), mode);
  }
  insn in;
};

// A buffer whose last byte sits just before an inaccessible page.
class GuardPage {
 public:
  GuardPage() {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Two adjacent pages; the second loses all access rights below, so that a read one byte past
    // the first page faults at once.
    mem_ = static_cast<u8 *>(mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (mem_ != MAP_FAILED)
      mprotect(mem_ + page_, page_, PROT_NONE);
  }
  ~GuardPage() {
    if (mem_ != MAP_FAILED)
      munmap(mem_, 2 * page_);
  }
  bool ok() const { return mem_ != MAP_FAILED; }
  // Copies the bytes so that they end exactly at the page boundary; n must not exceed one page.
  // With n = 0 the result is the inaccessible page itself, and any read through it faults. Each
  // call reuses the same memory.
  const u8 *place(const u8 *bytes, size_t n) {
    u8 *at = mem_ + page_ - n;
    memcpy(at, bytes, n);
    return at;
  }

 private:
  size_t page_;
  u8 *mem_;
};

// A buffer that holds nothing, or prefixes alone, lacks an opcode and must report missing data.
// The negative length is treated as zero, and b + 1 with length 1 is a lone 66.
TEST_F(Decode, EmptyAndPrefixOnlyBuffers) {
  u8 b[2] = {0x90, 0x66};
  EXPECT_EQ(decode_instruction(&in, b, 0, INSN_MODE_64), INSN_ERR_NODATA);
  EXPECT_EQ(decode_instruction(&in, b, -1, INSN_MODE_64), INSN_ERR_NODATA);
  EXPECT_EQ(decode_instruction(&in, b + 1, 1, INSN_MODE_64), INSN_ERR_NODATA);
  EXPECT_EQ(run({0x66, 0x2e, 0xf3}, INSN_MODE_32), INSN_ERR_NODATA);
}

TEST_F(Decode, LengthIsCutToFifteen) {
  // All fifteen bytes within the limit are prefixes, so the opcode is missing although the buffer
  // has five more bytes.
  Bytes b(20, 0x66);
  EXPECT_EQ(run(b), INSN_ERR_NODATA);
  EXPECT_EQ(in.end_kaddr - in.kaddr, 15);
  // Fourteen prefixes and a NOP make exactly fifteen bytes, the longest instruction accepted; the
  // padding after it must not be looked at.
  Bytes nop(14, 0x66);
  nop.push_back(0x90);
  nop.resize(20, 0x90);
  ASSERT_EQ(run(nop), 0);
  EXPECT_EQ(in.length, 15);
}

TEST_F(Decode, Cpuid) {
  ASSERT_EQ(run({0x0f, 0xa2}), 0);
  EXPECT_EQ(in.opcode.value, 0xa20f);
  EXPECT_EQ(in.opcode.nbytes, 2);
  EXPECT_EQ(in.modrm.nbytes, 0);
  // A zero attribute word is a valid result for an opcode without ModRM or immediate. Only the VEX
  // and EVEX path treats zero as an invalid opcode.
  EXPECT_EQ(in.attr, 0u);
  EXPECT_EQ(in.length, 2);
}

TEST_F(Decode, RdtscpAndRdtsc) {
  ASSERT_EQ(run({0x0f, 0x01, 0xf9}), 0);
  EXPECT_EQ(in.opcode.value, 0x010f);
  EXPECT_EQ(in.modrm.value, 0xf9);
  // 0x8000 is OPATTR_HAS_MODRM alone: the group number of 0F 01 has been stripped by the group
  // lookup.
  EXPECT_EQ(in.attr, 0x8000u);
  EXPECT_EQ(in.length, 3);
  ASSERT_EQ(run({0x0f, 0x31}), 0);
  EXPECT_EQ(in.length, 2);
}

TEST_F(Decode, InOutImmediatePort) {
  ASSERT_EQ(run({0xe4, 0x80}), 0);
  // Immediates are sign-extended, so port 0x80 reads -128 in value; the unsigned port number is in
  // bytes[0].
  EXPECT_EQ(in.immediate.value, -128);
  EXPECT_EQ(in.immediate.bytes[0], 0x80);
  EXPECT_EQ(in.length, 2);
  ASSERT_EQ(run({0x66, 0xe5, 0x70}), 0);
  EXPECT_EQ(in.opnd_bytes, 2);
  // The 66 prefix narrows the operand but not the port, which stays one byte: 1 + 1 + 1.
  EXPECT_EQ(in.length, 3);
}

TEST_F(Decode, LastPrefixSlot) {
  ASSERT_EQ(run({0xf3, 0x6c}), 0);
  // A single prefix appears twice, in its own slot 0 and as the last one in slot 3.
  EXPECT_EQ(in.prefixes.value, static_cast<insn_value_t>(0xf30000f3));
  EXPECT_EQ(in.prefixes.nbytes, 1);
  EXPECT_EQ(in.length, 2);
  ASSERT_EQ(run({0xf3, 0xf3, 0x66, 0x6d}), 0);
  // The slots hold F3 66 00 66: the repeated F3 is stored once, and slot 3 repeats the last
  // prefix. nbytes counts all three bytes taken.
  EXPECT_EQ(in.prefixes.value, 0x660066f3);
  EXPECT_EQ(in.prefixes.nbytes, 3);
  EXPECT_EQ(in.opnd_bytes, 2);
}

// Applying the second 66 again would bring the operand size back from 2 to 4.
TEST_F(Decode, RepeatedPrefixTogglesOnce) {
  ASSERT_EQ(run({0x66, 0x66, 0x90}), 0);
  EXPECT_EQ(in.opnd_bytes, 2);
  EXPECT_EQ(in.prefixes.nbytes, 2);
}

// Four distinct prefixes fill the slots, so 3E ends the prefix scan and is read as the opcode. The
// 90 behind it is not part of the instruction, hence length 5.
TEST_F(Decode, FifthDistinctPrefixIsTheOpcode) {
  ASSERT_EQ(run({0x66, 0x67, 0xf2, 0x2e, 0x3e, 0x90}), 0);
  EXPECT_EQ(in.prefixes.value, 0x2ef26766);
  EXPECT_EQ(in.opcode.bytes[0], 0x3e);
  EXPECT_EQ(in.length, 5);
}

// 2E is stored second and then repeated as the last prefix, so it moves to slot 3 and the
// displaced 67 takes slot 1.
TEST_F(Decode, LastPrefixTradesPlaces) {
  ASSERT_EQ(run({0x66, 0x2e, 0xf3, 0x67, 0x2e, 0x90}), 0);
  EXPECT_EQ(in.prefixes.bytes[0], 0x66);
  EXPECT_EQ(in.prefixes.bytes[1], 0x67);
  EXPECT_EQ(in.prefixes.bytes[2], 0xf3);
  EXPECT_EQ(in.prefixes.bytes[3], 0x2e);
}

TEST_F(Decode, EmulatePrefix) {
  ASSERT_EQ(run({0x0f, 0x0b, 'x', 'e', 'n', 0x0f, 0xa2}), 0);
  EXPECT_EQ(in.emulate_prefix_size, 5);
  EXPECT_EQ(in.opcode.value, 0xa20f);
  // The five skipped bytes count toward the length: 5 + 2.
  EXPECT_EQ(in.length, 7);
  ASSERT_EQ(run({0x0f, 0x0b, 'z', 'u', 'l', 0x0f, 0xa2}), 0);
  EXPECT_EQ(in.emulate_prefix_size, 5);
  // A sequence cut by the buffer end is no prefix: this is UD2.
  ASSERT_EQ(run({0x0f, 0x0b, 'x', 'e'}), 0);
  EXPECT_EQ(in.emulate_prefix_size, 0);
  EXPECT_EQ(in.length, 2);
}

// In 64-bit code 67 gives 4-byte addresses, which still use a SIB byte. In 32-bit code it gives
// 2-byte addresses, where 46 is mod 1 with rm 6: no SIB byte and one displacement byte.
TEST_F(Decode, AddressSizePrefix) {
  ASSERT_EQ(run({0x67, 0x8b, 0x04, 0x24}), 0);
  EXPECT_EQ(in.addr_bytes, 4);
  EXPECT_EQ(in.sib.value, 0x24);
  EXPECT_EQ(in.displacement.nbytes, 0);
  EXPECT_EQ(in.length, 4);
  ASSERT_EQ(run({0x67, 0x8b, 0x46, 0x08}, INSN_MODE_32), 0);
  EXPECT_EQ(in.addr_bytes, 2);
  EXPECT_EQ(in.sib.nbytes, 0);
  EXPECT_EQ(in.displacement.nbytes, 1);
  EXPECT_EQ(in.displacement.value, 8);
  EXPECT_EQ(in.length, 4);
}

// REX.W turns the immediate of B8 into eight bytes. The low four land in immediate1 and the high
// four in immediate2, where the top byte 88 makes the value negative.
TEST_F(Decode, SixtyFourBitImmediate) {
  ASSERT_EQ(run({0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 0x88}), 0);
  EXPECT_EQ(in.length, 10);
  EXPECT_EQ(in.immediate1.value, 0x04030201);
  EXPECT_EQ(in.immediate2.value, static_cast<insn_value_t>(0x88070605));
  EXPECT_EQ(in.opnd_bytes, 8);
}

TEST_F(Decode, MemoryOffset) {
  ASSERT_EQ(run({0xa1, 1, 2, 3, 4, 5, 6, 7, 8}), 0);
  EXPECT_EQ(in.length, 9);
  EXPECT_EQ(in.moffset1.value, 0x04030201);
  EXPECT_EQ(in.moffset2.value, 0x08070605);
  // The offset shrinks with the address size, here to four bytes: 1 + 1 + 4 = 6.
  ASSERT_EQ(run({0x67, 0xa1, 1, 2, 3, 4}), 0);
  EXPECT_EQ(in.length, 6);
  ASSERT_EQ(run({0x67, 0xa1, 1, 0x82}, INSN_MODE_32), 0);
  EXPECT_EQ(in.length, 4);
  // The two bytes read 0x8201, and 33281 - 65536 = -32255.
  EXPECT_EQ(in.moffset1.value, -32255);
}

// The offset takes four bytes, or two under 66, and the selector always two. The selector FF FF
// must come out as 0xffff, without sign extension.
TEST_F(Decode, FarPointer) {
  ASSERT_EQ(run({0x9a, 1, 2, 3, 4, 0xff, 0xff}, INSN_MODE_32), 0);
  EXPECT_EQ(in.length, 7);
  EXPECT_EQ(in.immediate2.value, 0xffff);
  ASSERT_EQ(run({0x66, 0x9a, 1, 2, 3, 4}, INSN_MODE_32), 0);
  EXPECT_EQ(in.length, 6);
  // With REX.W the operand is 8 bytes and the form does not exist; the decoder reports missing
  // data although enough bytes are present.
  EXPECT_EQ(run({0x48, 0x9a, 1, 2, 3, 4, 5, 6, 7, 8}), INSN_ERR_NODATA);
}

TEST_F(Decode, Enter) {
  ASSERT_EQ(run({0xc8, 0x10, 0x00, 0x01}), 0);
  EXPECT_EQ(in.immediate.value, 0x10);
  EXPECT_EQ(in.immediate2.value, 1);
  EXPECT_EQ(in.length, 4);
}

// PUSH carries the flag in the one-byte map, while FF gets it from its group: D0 has reg 2, the
// near CALL. The flag beats 66 in 64-bit code and is ignored in 32-bit code.
TEST_F(Decode, ForceSixtyFourWinsOverOperandSize) {
  ASSERT_EQ(run({0x66, 0x50}), 0);
  EXPECT_EQ(in.opnd_bytes, 8);
  ASSERT_EQ(run({0xff, 0xd0}), 0);
  EXPECT_EQ(in.opnd_bytes, 8);
  ASSERT_EQ(run({0x66, 0x50}, INSN_MODE_32), 0);
  EXPECT_EQ(in.opnd_bytes, 2);
}

// The byte after C5 decides: F8 has both top bits set and makes a VEX prefix, while 06 does not
// and becomes the ModRM byte of LDS.
TEST_F(Decode, VexOrLegacyIn32BitCode) {
  ASSERT_EQ(run({0xc5, 0xf8, 0x77}, INSN_MODE_32), 0);
  EXPECT_EQ(in.vex_prefix.nbytes, 2);
  EXPECT_EQ(in.length, 3);
  ASSERT_EQ(run({0xc5, 0x06}, INSN_MODE_32), 0);
  EXPECT_EQ(in.vex_prefix.value, 0);
  EXPECT_EQ(in.modrm.value, 0x06);
  // mod 0 rm 6 with 32-bit addressing is a plain register-indirect form
  EXPECT_EQ(in.length, 2);
}

// Without its VEX prefix this opcode must fail, with attr cleared and the opcode stage left
// unfinished.
TEST_F(Decode, VexOnlyAndMissingMaps) {
  EXPECT_EQ(run({0x0f, 0x38, 0xf2, 0xc0}), INSN_ERR_INVALID);
  EXPECT_EQ(in.attr, 0u);
  EXPECT_EQ(in.opcode.got, 0);
  EXPECT_EQ(run({0xc4, 0xe0, 0x78, 0x10, 0xc0}), INSN_ERR_INVALID);  // map 0
  // The low five bits of the second byte are the map number, so this loop walks 8 to 31, for which
  // there is no table. E0 sets the three bits above, which do not take part in the lookup.
  for (u8 map = 8; map < 32; map++)
    EXPECT_EQ(run({0xc4, static_cast<u8>(0xe0 | map), 0x78, 0x10, 0xc0}), INSN_ERR_INVALID) << int(map);
  ASSERT_EQ(run({0xc4, 0xe2, 0x78, 0xf2, 0xc0}), 0);  // andn under VEX
  EXPECT_EQ(in.length, 5);
}

TEST_F(Decode, EvexOperandSize) {
  // vpmovsxbw zmm0, ymm0 (EVEX.512.66.0F38.W1 with W set)
  ASSERT_EQ(run({0x62, 0xf2, 0xfd, 0x48, 0x20, 0xc0}), 0);
  EXPECT_EQ(in.vex_prefix.nbytes, 4);
  EXPECT_EQ(in.opnd_bytes, 8);
  EXPECT_EQ(in.length, 6);
  // F2 has both top bits set, so this is EVEX in 32-bit code too, but there W does not widen the
  // operand.
  ASSERT_EQ(run({0x62, 0xf2, 0xfd, 0x48, 0x20, 0xc0}, INSN_MODE_32), 0);
  EXPECT_EQ(in.opnd_bytes, 4);
  // EVEX-only opcode under VEX3 is invalid.
  EXPECT_EQ(run({0xc4, 0xe1, 0x79, 0x78, 0xc0}), INSN_ERR_INVALID);
  // Map 4: 66 with W clear makes the operand 16-bit.
  ASSERT_EQ(run({0x62, 0xf4, 0x7d, 0x18, 0x01, 0xc0}), 0);
  EXPECT_EQ(in.opnd_bytes, 2);
}

// The payload's bit 3 is W and its bit 7 picks the 0F map. No 0F byte appears in the code then,
// which is why the opcode of the IMUL is a single byte.
TEST_F(Decode, Rex2) {
  ASSERT_EQ(run({0xd5, 0x08, 0x8b, 0x00}), 0);  // REX2.W mov
  EXPECT_EQ(in.rex_prefix.nbytes, 2);
  EXPECT_EQ(in.opnd_bytes, 8);
  EXPECT_EQ(in.length, 4);
  ASSERT_EQ(run({0xd5, 0x80, 0xaf, 0xc0}), 0);  // REX2.M0: 0F AF imul
  EXPECT_EQ(in.opcode.nbytes, 1);
  EXPECT_EQ(in.modrm.nbytes, 1);
  EXPECT_EQ(in.length, 4);
  ASSERT_EQ(run({0xd5, 0x0a}, INSN_MODE_32), 0);  // AAD in 32-bit code
  EXPECT_EQ(in.length, 2);
  // In 64-bit code D5 needs its payload byte, so alone it is cut short.
  EXPECT_EQ(run({0xd5}), INSN_ERR_NODATA);
}

TEST_F(Decode, RexTakenOnce) {
  ASSERT_EQ(run({0x48, 0x66, 0x90}), 0);  // the 66 after REX is read as the opcode
  EXPECT_EQ(in.rex_prefix.value, 0x48);
  EXPECT_EQ(in.opcode.bytes[0], 0x66);
  EXPECT_EQ(in.length, 2);
}

// The same bytes 8B 05 are RIP-relative in 64-bit code and an absolute address in 32-bit code. The
// form with SIB byte 25 is absolute in 64-bit code: its rm is 4, not 5.
TEST_F(Decode, RipRelative) {
  ASSERT_EQ(run({0x8b, 0x05, 1, 2, 3, 4}), 0);
  EXPECT_TRUE(uses_rip_relative(&in));
  ASSERT_EQ(run({0x8b, 0x05, 1, 2, 3, 4}, INSN_MODE_32), 0);
  EXPECT_FALSE(uses_rip_relative(&in));
  ASSERT_EQ(run({0x8b, 0x04, 0x25, 1, 2, 3, 4}), 0);
  EXPECT_FALSE(uses_rip_relative(&in));
  // Nothing has been decoded yet, so the function runs the stages itself; the opcode stage fails
  // on this VEX-only opcode, and the answer is false.
  decoder_reset(&in, "\x0f\x38\xf2\xc0", 4, 1);
  EXPECT_FALSE(uses_rip_relative(&in));
}

// Asking for the displacement must run the four stages before it and no later one. Repeating a
// finished stage must not move the cursor, which would corrupt the length.
TEST_F(Decode, StagesAreLazy) {
  const u8 b[] = {0x66, 0x0f, 0xb6, 0x44, 0x24, 0x08};
  decoder_reset(&in, b, sizeof b, 1);
  EXPECT_EQ(in.addr_bytes, 8);
  EXPECT_EQ(in.opnd_bytes, 4);
  ASSERT_EQ(fetch_displacement(&in), 0);
  EXPECT_TRUE(in.opcode.got && in.modrm.got && in.sib.got && in.displacement.got);
  EXPECT_FALSE(in.immediate.got);
  // A zero length marks the instruction as not completely decoded, even though here no further
  // bytes are due.
  EXPECT_EQ(in.length, 0);
  const u8 *next = in.next_byte;
  ASSERT_EQ(fetch_opcode(&in), 0);
  EXPECT_EQ(in.next_byte, next);
  ASSERT_EQ(finish_length(&in), 0);
  EXPECT_EQ(in.length, 6);
  EXPECT_EQ(scan_prefixes(&in), 0);
  EXPECT_EQ(in.next_byte, b + 6);
  decoder_reset(&in, b, sizeof b, 0);
  EXPECT_EQ(in.addr_bytes, 4);
}

// INSN_MODE_KERN counts as 64-bit code, where 48 is a REX prefix. A value outside the enumeration
// falls back to 32-bit code, where 48 is an instruction by itself.
TEST_F(Decode, ModeValues) {
  ASSERT_EQ(run({0x48, 0x90}, INSN_MODE_KERN), 0);
  EXPECT_EQ(in.x86_64, 1);
  EXPECT_EQ(in.length, 2);
  ASSERT_EQ(run({0x48, 0x90}, static_cast<insn_mode>(7)), 0);  // dec eax; the nop is not taken
  EXPECT_EQ(in.x86_64, 0);
  EXPECT_EQ(in.length, 1);
}

// CPUID still decodes with empty arrays, since its attribute is 0 just like the answer for a
// missing table. The VEX instruction fails because 0 carries no permission for VEX.
TEST_F(Decode, BeforeTheArraysAreFilled) {
  memset(escape_map_table_ptrs, 0, sizeof escape_map_table_ptrs);
  memset(modrm_group_table_ptrs, 0, sizeof modrm_group_table_ptrs);
  memset(vex_map_table_ptrs, 0, sizeof vex_map_table_ptrs);
  ASSERT_EQ(run({0x0f, 0xa2}), 0);
  EXPECT_EQ(in.length, 2);
  EXPECT_EQ(run({0xc5, 0xf8, 0x77}), INSN_ERR_INVALID);
  // Puts the shared arrays back, so that nothing running later depends on zeroed pointers.
  fill_insn_table_ptrs();
}

// Instructions with every kind of part; each is cut at every length.
const std::vector<std::pair<Bytes, insn_mode>> corpus = {
    {{0x0f, 0xa2}, INSN_MODE_64},
    {{0x0f, 0x01, 0xf9}, INSN_MODE_64},
    {{0xe4, 0x80}, INSN_MODE_64},
    {{0xf3, 0x66, 0x6d}, INSN_MODE_64},
    {{0x66, 0x2e, 0xf3, 0x67, 0x2e, 0x90}, INSN_MODE_64},
    {{0x0f, 0x0b, 'x', 'e', 'n', 0x0f, 0xa2}, INSN_MODE_64},
    {{0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, INSN_MODE_64},
    {{0xa1, 1, 2, 3, 4, 5, 6, 7, 8}, INSN_MODE_64},
    {{0x9a, 1, 2, 3, 4, 5, 6}, INSN_MODE_32},
    {{0xc8, 0x10, 0x00, 0x01}, INSN_MODE_64},
    {{0x64, 0x48, 0xc7, 0x84, 0x88, 1, 2, 3, 4, 5, 6, 7, 8}, INSN_MODE_64},
    {{0x66, 0x81, 0x44, 0x24, 0x08, 0x34, 0x12}, INSN_MODE_32},
    {{0x67, 0x8b, 0x86, 0x34, 0x12}, INSN_MODE_32},
    {{0x62, 0xf1, 0x7c, 0x48, 0xc2, 0x44, 0x24, 0x01, 0x05}, INSN_MODE_64},
    {{0xc4, 0xe3, 0x7d, 0x4a, 0xc1, 0x20}, INSN_MODE_64},
    {{0xc5, 0xf8, 0x77}, INSN_MODE_32},
    {{0xd5, 0x99, 0x03, 0x84, 0x24, 1, 2, 3, 4}, INSN_MODE_64},
    {{0xf2, 0x0f, 0x38, 0xf1, 0x04, 0x25, 1, 2, 3, 4}, INSN_MODE_64},
    {{0x0f, 0x3a, 0x0f, 0xc1, 0x03}, INSN_MODE_64},
    {{0x66, 0x0f, 0x73, 0xd8, 0x04}, INSN_MODE_64},
    {{0xf7, 0x05, 1, 2, 3, 4, 5, 6, 7, 8}, INSN_MODE_64},
};

// Decodes each corpus entry whole, then each shorter prefix of it twice: once against the
// inaccessible page and once from a heap block of the same size. Both runs must agree, and a read
// too far shows as a fault or as an ASan report.
TEST_F(Decode, TruncationAtEveryLengthAgainstAGuardPage) {
  GuardPage guard;
  ASSERT_TRUE(guard.ok());
  for (const auto &[bytes, mode] : corpus) {
    // The uncut entry must decode and use all its bytes; otherwise some cuts would remove nothing
    // that the instruction needs.
    ASSERT_EQ(run(bytes, mode), 0) << testing::PrintToString(bytes);
    const int full = in.length;
    EXPECT_EQ(full, static_cast<int>(bytes.size()));
    for (int n = 0; n <= full; n++) {
      const u8 *at = guard.place(bytes.data(), n);
      int r = decode_instruction(&in, at, n, mode);
      // Heap copy of exactly n bytes as well, for ASan.
      std::unique_ptr<u8[]> heap(new u8[n ? n : 1]);
      // With n = 0 one byte is allocated but nothing is copied into it, and the decoder is told
      // the length is 0.
      memcpy(heap.get(), bytes.data(), n);
      insn copy;
      int r2 = decode_instruction(&copy, heap.get(), n, mode);
      EXPECT_EQ(r, r2);
      if (n == full) {
        EXPECT_EQ(r, 0);
        EXPECT_EQ(in.length, full);
      } else if (bytes[0] == 0x0f && bytes[1] == 0x0b && n < 5) {
        // Too short for the emulate prefix: UD2 alone.
        EXPECT_EQ(r, n < 2 ? INSN_ERR_NODATA : 0);
      } else {
        // Every other cut removes a byte that is needed, so the answer must be missing data, not
        // an invalid instruction or a shorter valid one. The cursor must also stay within the
        // buffer.
        EXPECT_EQ(r, INSN_ERR_NODATA) << testing::PrintToString(bytes) << " cut to " << n;
        EXPECT_LE(in.next_byte, in.end_kaddr);
        EXPECT_EQ(in.length, 0);
      }
    }
  }
}

// The instructions the #VC handlers decode, with what they read.
struct VcCase {
  const char *name;
  // The instruction without prefixes, in the form it has with default operand and address sizes;
  // the test shortens it where a prefix does.
  Bytes bytes;
  int imm;              // expected immediate value, or INT32_MIN for none
  int modrm;            // expected ModRM byte, or -1
  bool moffs = false;   // memory offset sized by the address size
  bool imm_by_opnd = false;  // Iz immediate: 2 bytes under 66
};

// A marker outside the immediates used in the table, among which are the negative values -128 and
// -127.
constexpr int NONE = INT32_MIN;

// Immediates are listed sign-extended, as the decoder stores them: 0x80 is -128. The memory-offset
// forms carry all eight offset bytes and are cut down for shorter addresses.
const std::vector<VcCase> vc_cases = {
    {"in al, imm8", {0xe4, 0x70}, 0x70, -1},
    {"in eax, imm8", {0xe5, 0x71}, 0x71, -1},
    {"out imm8, al", {0xe6, 0x80}, -128, -1},
    {"out imm8, eax", {0xe7, 0x81}, -127, -1},
    {"in al, dx", {0xec}, NONE, -1},
    {"in eax, dx", {0xed}, NONE, -1},
    {"out dx, al", {0xee}, NONE, -1},
    {"out dx, eax", {0xef}, NONE, -1},
    {"insb", {0x6c}, NONE, -1},
    {"insd", {0x6d}, NONE, -1},
    {"outsb", {0x6e}, NONE, -1},
    {"outsd", {0x6f}, NONE, -1},
    {"movsb", {0xa4}, NONE, -1},
    {"movsd", {0xa5}, NONE, -1},
    {"mov [mem], r8", {0x88, 0x07}, NONE, 0x07},
    {"mov [mem+d32], r", {0x89, 0x87, 1, 2, 3, 4}, NONE, 0x87},
    {"mov r8, [mem+sib]", {0x8a, 0x04, 0x8b}, NONE, 0x04},
    {"mov r, [mem+d8]", {0x8b, 0x47, 0x10}, NONE, 0x47},
    {"mov [mem], imm8", {0xc6, 0x00, 0x5a}, 0x5a, 0x00},
    {"mov [mem], imm32", {0xc7, 0x00, 0x78, 0x56, 0x34, 0x12}, 0x12345678, 0x00, false, true},
    {"mov al, moffs", {0xa0, 1, 2, 3, 4, 5, 6, 7, 8}, NONE, -1, true},
    {"mov eax, moffs", {0xa1, 1, 2, 3, 4, 5, 6, 7, 8}, NONE, -1, true},
    {"mov moffs, al", {0xa2, 1, 2, 3, 4, 5, 6, 7, 8}, NONE, -1, true},
    {"mov moffs, eax", {0xa3, 1, 2, 3, 4, 5, 6, 7, 8}, NONE, -1, true},
    {"movzx r, byte", {0x0f, 0xb6, 0x03}, NONE, 0x03},
    {"movzx r, word", {0x0f, 0xb7, 0x43, 0x7f}, NONE, 0x43},
    {"movsx r, byte", {0x0f, 0xbe, 0x03}, NONE, 0x03},
    {"movsx r, word", {0x0f, 0xbf, 0x83, 1, 2, 3, 4}, NONE, 0x83},
    {"cpuid", {0x0f, 0xa2}, NONE, -1},
    {"rdtsc", {0x0f, 0x31}, NONE, -1},
    {"rdtscp", {0x0f, 0x01, 0xf9}, NONE, 0xf9},
    {"rdmsr", {0x0f, 0x32}, NONE, -1},
    {"wrmsr", {0x0f, 0x30}, NONE, -1},
    {"vmmcall", {0x0f, 0x01, 0xd9}, NONE, 0xd9},
    {"wbinvd", {0x0f, 0x09}, NONE, -1},
    {"monitor", {0x0f, 0x01, 0xc8}, NONE, 0xc8},
    {"mwait", {0x0f, 0x01, 0xc9}, NONE, 0xc9},
};

const u8 legacy_prefixes[] = {0x66, 0x67, 0xf2, 0xf3, 0xf0, 0x2e, 0x3e, 0x26, 0x64, 0x65, 0x36};

// Every ordered choice of up to three distinct legacy prefixes, and of
// two with one repeated, optionally followed by a REX byte in 64-bit code.
std::vector<Bytes> prefix_sequences() {
  // Starts with the empty sequence. With eleven prefixes the loops add 11 single ones, 121 pairs
  // including equal ones, 990 triples of distinct ones and 110 of the form a b a: 1233 sequences
  // in total.
  std::vector<Bytes> out = {{}};
  for (u8 a : legacy_prefixes) {
    out.push_back({a});
    for (u8 b : legacy_prefixes) {
      out.push_back({a, b});
      for (u8 c : legacy_prefixes)
        if (a != b && b != c && a != c)
          out.push_back({a, b, c});
      // The repeated first prefix checks that the last one taken ends up in slot 3 although it was
      // stored earlier.
      if (a != b)
        out.push_back({a, b, a});
    }
  }
  return out;
}

// Works out the expected sizes and length from the chosen prefixes alone and compares them with
// the decoder's result for each instruction, in both modes.
TEST_F(Decode, VcInstructionsUnderEveryPrefixCombination) {
  const std::vector<Bytes> seqs = prefix_sequences();
  // -1 stands for no REX byte. 40 and 41 have W clear, 48 and 4F have it set.
  const int rexes[] = {-1, 0x40, 0x41, 0x48, 0x4f};
  for (insn_mode mode : {INSN_MODE_64, INSN_MODE_32}) {
    bool is64 = mode == INSN_MODE_64;
    for (const VcCase &c : vc_cases) {
      for (const Bytes &seq : seqs) {
        for (int rex : rexes) {
          if (rex >= 0 && !is64)
            continue;
          Bytes b = seq;
          if (rex >= 0)
            b.push_back(static_cast<u8>(rex));
          bool o16 = false, a32 = false, rep = false;
          for (u8 p : seq) {
            o16 = o16 || p == 0x66;
            a32 = a32 || p == 0x67;
            rep = rep || p == 0xf2 || p == 0xf3;
          }
          bool w = rex >= 0 && (rex & 8);
          // W takes precedence over 66, whatever the order of the legacy prefixes.
          int opnd = w ? 8 : o16 ? 2 : 4;
          int addr = is64 ? (a32 ? 4 : 8) : (a32 ? 2 : 4);
          Bytes body = c.bytes;
          // One opcode byte plus an offset of the address size: A1 under 67 keeps 1 + 4 bytes in
          // 64-bit code and 1 + 2 in 32-bit code.
          if (c.moffs)
            body.resize(1 + addr);
          // Under 66 the immediate shrinks from four bytes to two, so C7 00 78 56 34 12 becomes C7
          // 00 78 56.
          if (c.imm_by_opnd && opnd == 2)
            body.resize(body.size() - 2);
          if (!is64 && c.modrm >= 0 && a32)
            continue;  // 16-bit addressing changes the ModRM forms; covered elsewhere
          b.insert(b.end(), body.begin(), body.end());
          // The filler makes an overlong decode visible: the length must come out as the buffer
          // size less 3.
          b.resize(b.size() + 3, 0xcc);  // bytes after the instruction are not taken
          int r = run(b, mode);
          // F2 or F3 must be found in some slot exactly when the sequence has one, wherever it
          // stood. At most three distinct prefixes are used, so the copy of the last one in slot 3
          // displaces nothing.
          bool seen = false;
          for (u8 p : in.prefixes.bytes)
            seen = seen || p == 0xf2 || p == 0xf3;
          // prefixes.nbytes is compared with the full sequence, as repeats count too. The
          // immediate is not compared when 66 has shortened it, since its value then differs from
          // the table. The closing scan_prefixes call checks that a finished stage still answers
          // 0.
          bool good = r == 0 && in.length == b.size() - 3 && in.opnd_bytes == opnd && in.addr_bytes == addr &&
                      in.prefixes.nbytes == seq.size() && in.opcode.bytes[0] == c.bytes[0] &&
                      (c.bytes[0] != 0x0f || in.opcode.bytes[1] == c.bytes[1]) &&
                      (c.modrm >= 0 ? in.modrm.value == c.modrm : in.modrm.nbytes == 0) &&
                      (c.imm == NONE || (c.imm_by_opnd && opnd == 2) || in.immediate.value == c.imm) &&
                      seen == rep && (seq.empty() || in.prefixes.bytes[3] == seq.back()) && scan_prefixes(&in) == 0;
          if (!good) {
            ADD_FAILURE() << c.name << " " << testing::PrintToString(b) << (is64 ? " 64-bit" : " 32-bit") << ": r " << r
                          << " length " << int(in.length) << " opnd " << int(in.opnd_bytes) << " addr "
                          << int(in.addr_bytes) << " prefixes " << std::hex << in.prefixes.value;
            // Stops at the first mismatch, as one decoder error could otherwise produce many
            // thousands of reports.
            return;
          }
        }
      }
    }
  }
}

}  // namespace
