// Host tests of the relocation-table generator on a linked miniature kernel
// proper (test/fixture.S) and on patched copies of it.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kernel_relocs.h"

namespace {

// Opening with ate puts the position at the end, so tellg() yields the size; the seek back to 0 is
// then needed before reading.
std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> bytes(static_cast<size_t>(f.tellg()));
  f.seekg(0);
  f.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A private, patchable copy of the linked fixture. The header accessors return pointers into
// bytes, so writing through them edits the image that run() parses next; resizing bytes would
// leave such pointers dangling.
struct Fixture {
  std::vector<uint8_t> bytes = read_file(RELOC_TABLE_FIXTURE);
  std::map<std::string, uint64_t> sym;

  // Symbol values are taken before a test patches anything, so patches and expectations both use
  // the addresses of the intact link. EXPECT is used because gtest's ASSERT macros return from the
  // function and cannot be used in a constructor.
  Fixture() {
    reloc_table::KernelElf elf;
    std::string error;
    EXPECT_TRUE(elf.parse(bytes, &error)) << error;
    for (const reloc_table::Symbol &s : elf.symbols()) sym[s.name] = s.value;
  }
  Elf64_Ehdr *ehdr() { return reinterpret_cast<Elf64_Ehdr *>(bytes.data()); }
  Elf64_Phdr *phdr(int i) { return reinterpret_cast<Elf64_Phdr *>(bytes.data() + ehdr()->e_phoff) + i; }
  // The relocation record whose field is at vaddr, in whatever section.
  Elf64_Rela *rela_at(uint64_t vaddr) {
    auto *sh = reinterpret_cast<Elf64_Shdr *>(bytes.data() + ehdr()->e_shoff);
    for (int i = 0; i < ehdr()->e_shnum; i++) {
      if (sh[i].sh_type != SHT_RELA) continue;
      auto *r = reinterpret_cast<Elf64_Rela *>(bytes.data() + sh[i].sh_offset);
      for (size_t k = 0; k < sh[i].sh_size / sizeof *r; k++)
        if (r[k].r_offset == vaddr) return &r[k];
    }
    // A null result means no record names that address; the patches dereference the result
    // directly, so their sites must carry an emitted relocation.
    return nullptr;
  }
  // The table entry of a field: its offset from the 16 MiB base, viewed as
  // the low half of a virtual address linked at 0xffffffff81000000.
  uint32_t entry_text(const char *site) { return static_cast<uint32_t>(sym.at(site)); }
  // Symbols of the zero-based area have small link values, so the place where the area is loaded
  // must be added. With f_zb_load at 0xffffffff81004000 and a site at 0x10, the entry is
  // 0x81004010.
  uint32_t entry_zb(const char *site) { return static_cast<uint32_t>(sym.at("f_zb_load") + sym.at(site)); }

  // Stops at the first step that fails, so error keeps the message of that step. A patched image
  // may be refused by any of the three.
  bool run(reloc_table::Table *table, reloc_table::Layout *layout, std::string *error) {
    reloc_table::KernelElf elf;
    return elf.parse(bytes, error) && elf.layout(layout, error) && elf.build_table(table, error);
  }
};

TEST(RelocTable, SortsEveryFieldIntoItsList) {
  Fixture fx;
  reloc_table::Table t;
  reloc_table::Layout lay;
  std::string error;
  ASSERT_TRUE(fx.run(&t, &lay, &error)) << error;
  // Whole-vector comparison also catches an extra, missing or duplicated entry, and fixes the
  // order inside each list. The zero-based sites come last because their entries are computed from
  // the load copy.
  EXPECT_EQ(t.reloc64, (std::vector<uint32_t>{fx.entry_text("site_64"), fx.entry_text("site_data64"),
                                              fx.entry_zb("site_zb64")}));
  EXPECT_EQ(t.inverse32, (std::vector<uint32_t>{fx.entry_text("site_inv_abs"), fx.entry_text("site_inv_zb")}));
  EXPECT_EQ(t.reloc32, (std::vector<uint32_t>{fx.entry_text("site_32s"), fx.entry_text("site_script_abs"),
                                              fx.entry_zb("site_zb_pc32")}));
}

TEST(RelocTable, LayoutLine) {
  Fixture fx;
  reloc_table::Table t;
  reloc_table::Layout lay;
  std::string error;
  ASSERT_TRUE(fx.run(&t, &lay, &error)) << error;
  // The base subtracted here is the virtual address of the 16 MiB mark, so both sizes are
  // distances from the load base and not addresses.
  EXPECT_EQ(lay.kernel_mem_size, fx.sym.at("f_end") - 0xffffffff81000000);
  EXPECT_EQ(lay.reloc_field_window, fx.sym.at("f_bss_start") - 0xffffffff81000000);
  EXPECT_EQ(lay.entry, fx.sym.at("f_entry_phys"));
  // Ties the physical entry to the virtual one: the high mapping starts at 0xffffffff80000000, so
  // 0xffffffff81000000 corresponds to physical 0x1000000.
  EXPECT_EQ(lay.entry, fx.sym.at("f_entry") - 0xffffffff80000000);
}

TEST(RelocTable, SerializedOrderAndTerminators) {
  reloc_table::Table t{{0x81000010, 0x81000020}, {0x81000030}, {0x81000040, 0x81000050, 0x81000060}};
  std::vector<uint8_t> out = reloc_table::serialize(t);
  std::vector<uint32_t> words(out.size() / 4);
  std::memcpy(words.data(), out.data(), out.size());
  EXPECT_EQ(words, (std::vector<uint32_t>{0, 0x81000010, 0x81000020, 0, 0x81000030, 0, 0x81000040, 0x81000050,
                                          0x81000060}));
  // An empty table still has its three zero words, 12 bytes in all, since a reader going backwards
  // needs a terminator for each list.
  EXPECT_EQ(reloc_table::serialize({}), std::vector<uint8_t>(12, 0));
}

// Runs the built tool as a separate process and compares its output with what the library computes
// for the same fixture, then checks that a bad kernel gives a nonzero exit status in both modes.
TEST(RelocTable, CommandLine) {
  std::string out = testing::TempDir() + "reloc_table_cli.bin";
  std::string cmd = std::string(RELOC_TABLE_TOOL) + " " RELOC_TABLE_FIXTURE " " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Fixture fx;
  reloc_table::Table t;
  reloc_table::Layout lay;
  std::string error;
  ASSERT_TRUE(fx.run(&t, &lay, &error)) << error;
  EXPECT_EQ(read_file(out), reloc_table::serialize(t));

  FILE *p = popen((std::string(RELOC_TABLE_TOOL) + " --layout " RELOC_TABLE_FIXTURE).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof line, p), nullptr);
  EXPECT_EQ(pclose(p), 0);
  // The format must match the tool's character for character, including the newline, which fgets
  // keeps.
  char want[256];
  std::snprintf(want, sizeof want, "kernel_mem_size=0x%llx reloc_field_window=0x%llx entry=0x%llx\n",
                (unsigned long long)lay.kernel_mem_size, (unsigned long long)lay.reloc_field_window,
                (unsigned long long)lay.entry);
  EXPECT_STREQ(line, want);

  std::string bad = testing::TempDir() + "reloc_table_cli_bad.elf";
  fx.phdr(0)->p_align = 0x1000;
  write_file(bad, fx.bytes);
  EXPECT_NE(std::system((std::string(RELOC_TABLE_TOOL) + " --layout " + bad + " 2>/dev/null").c_str()), 0);
  // Without --layout the tool goes from parse() to build_table() and skips layout(), so the
  // refusal must not depend on layout() having run.
  EXPECT_NE(std::system((std::string(RELOC_TABLE_TOOL) + " " + bad + " " + out + " 2>/dev/null").c_str()), 0);
}

// One way to spoil the fixture and a part of the expected message. patch is a plain function
// pointer, so its lambdas cannot capture anything.
struct Refusal {
  const char *name;
  void (*patch)(Fixture &);
  const char *message;
};

// Each entry starts from a fresh fixture and aims at one rule. For "overlap", the file bytes of
// segment 2 are moved to 8 bytes past the destination of segment 1, counted from the 16 MiB base,
// so filling that destination would overwrite them.
const Refusal refusals[] = {
    {"align", [](Fixture &f) { f.phdr(1)->p_align = 0x1000; }, "p_align 0x1000 is not a multiple of 2 MiB"},
    {"align0", [](Fixture &f) { f.phdr(1)->p_align = 0; }, "not a multiple of 2 MiB"},
    {"low", [](Fixture &f) { f.phdr(0)->p_paddr = 0xe00000; }, "lies below 16 MiB"},
    {"nobits", [](Fixture &f) { f.phdr(3)->p_memsz += 0x1000; }, "differs from p_memsz"},
    {"dest_above", [](Fixture &f) { f.phdr(0)->p_paddr = 0x1000000 + f.phdr(0)->p_offset + 0x1000; },
     "lies above its file offset"},
    {"overlap", [](Fixture &f) { f.phdr(2)->p_offset = f.phdr(1)->p_paddr - 0x1000000 + 8; },
     "overlaps the file bytes of LOAD segment 2"},
    {"virtual_entry", [](Fixture &f) { f.ehdr()->e_entry = f.sym.at("f_entry"); }, "e_entry"},
    {"not_exec", [](Fixture &f) { f.ehdr()->e_type = ET_DYN; }, "not an executable"},
    {"got", [](Fixture &f) { f.rela_at(f.sym.at("site_32s"))->r_info = ELF64_R_INFO(1, R_X86_64_GOTPCREL); },
     "unsupported relocation type 9 (R_X86_64_GOTPCREL)"},
    {"tls", [](Fixture &f) { f.rela_at(f.sym.at("site_32s"))->r_info = ELF64_R_INFO(1, R_X86_64_TPOFF32); },
     "unsupported relocation type 23"},
    {"narrow", [](Fixture &f) { f.rela_at(f.sym.at("site_64"))->r_info = ELF64_R_INFO(1, R_X86_64_16); },
     "R_X86_64_16 field is too narrow"},
    {"pc64_to_fixed",
     [](Fixture &f) {
       // Keeps the record's symbol and changes just the type. A PC-relative distance from a moving
       // field to a fixed target shrinks by the shift, and the table's inverse list holds 32-bit
       // fields, so a 64-bit one has no place.
       Elf64_Rela *r = f.rela_at(f.sym.at("site_data64") + 8);  // .quad f_abs_small
       r->r_info = ELF64_R_INFO(ELF64_R_SYM(r->r_info), R_X86_64_PC64);
     },
     "R_X86_64_PC64 would need a 64-bit inverse adjustment"},
};

class RelocTableRefuses : public testing::TestWithParam<Refusal> {};

TEST_P(RelocTableRefuses, WithAClearMessage) {
  Fixture fx;
  GetParam().patch(fx);
  reloc_table::Table t;
  reloc_table::Layout lay;
  std::string error;
  EXPECT_FALSE(fx.run(&t, &lay, &error));
  // A substring match leaves the rest of the message, such as segment numbers, free to change.
  EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
}

// The names become part of the test names, so gtest needs them unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(All, RelocTableRefuses, testing::ValuesIn(refusals),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(RelocTable, RefusesALinkWithoutEmittedRelocations) {
  reloc_table::KernelElf elf;
  reloc_table::Table t;
  std::string error;
  ASSERT_TRUE(elf.parse(read_file(RELOC_TABLE_FIXTURE_NORELOCS), &error)) << error;
  // Parsing such a link succeeds; it is building the table that needs the relocation records and
  // must name the missing linker option.
  EXPECT_FALSE(elf.build_table(&t, &error));
  EXPECT_NE(error.find("--emit-relocs"), std::string::npos) << error;
}

TEST(RelocTable, IgnoresNonAllocatedSections) {
  Fixture fx;
  // The note's relocation would be refused if it were looked at.
  auto *sh = reinterpret_cast<Elf64_Shdr *>(fx.bytes.data() + fx.ehdr()->e_shoff);
  bool patched = false;
  for (int i = 0; i < fx.ehdr()->e_shnum; i++) {
    // In a relocation section, sh_info is the index of the section the records apply to; those
    // that patch allocated, thus loaded, sections are left alone.
    if (sh[i].sh_type != SHT_RELA || (sh[sh[i].sh_info].sh_flags & SHF_ALLOC)) continue;
    auto *r = reinterpret_cast<Elf64_Rela *>(fx.bytes.data() + sh[i].sh_offset);
    r->r_info = ELF64_R_INFO(ELF64_R_SYM(r->r_info), R_X86_64_GOTPCREL);
    patched = true;
  }
  // Without a patched record the test would pass without testing anything.
  ASSERT_TRUE(patched);
  reloc_table::Table t;
  reloc_table::Layout lay;
  std::string error;
  EXPECT_TRUE(fx.run(&t, &lay, &error)) << error;
}

// The real test kernel proper has fields of all three kinds, sorted, each
// inside the relocation window.
TEST(RelocTable, TestKernelTable) {
  reloc_table::KernelElf elf;
  reloc_table::Table t;
  reloc_table::Layout lay;
  std::string error;
  ASSERT_TRUE(elf.parse(read_file(RELOC_TABLE_TESTKERNEL), &error)) << error;
  ASSERT_TRUE(elf.layout(&lay, &error)) << error;
  ASSERT_TRUE(elf.build_table(&t, &error)) << error;
  EXPECT_EQ(lay.entry, reloc_table::kernel_load_base);
  for (const auto *list : {&t.reloc64, &t.inverse32, &t.reloc32}) {
    EXPECT_FALSE(list->empty());
    uint32_t last = 0;
    for (uint32_t e : *list) {
      // Unsigned subtraction makes one comparison cover both ends: 0x81000010 gives 0x10, while an
      // entry below the base, such as 0x80fffff0, wraps to 0xfffffff0 and fails the window check.
      uint32_t offset = e - reloc_table::entry_of_load_base;
      EXPECT_LT(offset, lay.reloc_field_window);
      EXPECT_GE(offset, last);
      last = offset;
    }
  }
}

}  // namespace
