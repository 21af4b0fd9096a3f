// Host tests of the test loader's option parsing, image and ELF checks and
// boot_params filling (the portable half of tools/loader).
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "../boot_setup.h"
#include <boot/elf.h>
#include "../options.h"

namespace {

// The returned cmdline points into text, so callers pass string literals, which outlive the
// result.
LoaderOptions parse_ok(const char *text) {
  LoaderOptions o;
  const char *bad = nullptr;
  u32 bad_len = 0;
  EXPECT_TRUE(parse_loader_options(text, &o, &bad, &bad_len)) << text;
  return o;
}

TEST(LoaderOptions, AllOptionsAndCommandLine) {
  LoaderOptions o = parse_ok(
      " entry=32 load=0x2000000 sentinel setup_data=3 setup_data_addr=0x200000000"
      " cmdline=high la57 rsdp -- console=ttyS0  a=\"b c\"  ");
  EXPECT_EQ(o.entry, 32u);
  EXPECT_EQ(o.load_address, 0x2000000u);
  EXPECT_TRUE(o.sentinel);
  EXPECT_EQ(o.setup_data_nodes, 3u);
  EXPECT_EQ(o.setup_data_address, 0x200000000ull);
  EXPECT_TRUE(o.cmdline_high);
  EXPECT_TRUE(o.la57);
  EXPECT_TRUE(o.rsdp);
  // Inner blanks stay as given; trailing ones go.
  EXPECT_EQ(std::string(o.cmdline, o.cmdline_len), "console=ttyS0  a=\"b c\"");
}

TEST(LoaderOptions, Defaults) {
  LoaderOptions o = parse_ok("");
  EXPECT_EQ(o.entry, 64u);
  EXPECT_EQ(o.load_address, 0x100000u);
  EXPECT_EQ(o.cmdline_len, 0u);
  EXPECT_EQ(parse_ok("--").cmdline_len, 0u);
  // 16M is 16 << 20 = 0x1000000 and 2g is 2 << 30 = 0x80000000; suffixes work in either case.
  EXPECT_EQ(parse_ok("load=16M").load_address, 0x1000000u);
  EXPECT_EQ(parse_ok("load=2g").load_address, 0x80000000u);
  EXPECT_EQ(parse_ok("load=1234567").load_address, 1234567u);
}

TEST(LoaderOptions, Rejected) {
  // The numeric cases sit at the limits: 0x80000 is below the 1 MiB minimum, 18446744073709551616
  // is 2^64, 17179869184G reaches 2^64 through its suffix, 17 nodes is one over the maximum, and
  // 0x1001 is not a multiple of 8.
  const char *cases[] = {
      "entry=16", "entry", "load=0x80000", "load=0x", "load=12Q", "load=1MM",
      "load=0x10000000000000000", "load=18446744073709551616", "load=17179869184G",
      "setup_data=17", "setup_data_addr=0x1001", "cmdline=middle", "bogus", "sentinel=1",
  };
  for (const char *c : cases) {
    LoaderOptions o;
    const char *bad = nullptr;
    u32 bad_len = 0;
    // A valid word before and a command line after the bad one show that the parser reports
    // exactly the offending word, not the first word or the rest of the text.
    std::string text = std::string("entry=64 ") + c + " -- x";
    EXPECT_FALSE(parse_loader_options(text.c_str(), &o, &bad, &bad_len)) << c;
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(std::string(bad, bad_len), c);
  }
}

// A boot image file: 5 sectors of setup, then `pm` bytes of protected-mode part.
std::vector<u8> make_image(u32 pm = 0x2000, u8 jump = 0x6a, u16 xloadflags = 0x7f) {
  // setup_sects of 4 plus the boot sector gives the 5 sectors. The size at 0x1f4 counts 16-byte
  // units, so pm should be a multiple of 16; 0x2000 is stored as 0x200.
  std::vector<u8> f(5 * 512 + pm, 0);
  f[0x1f1] = 4;
  u32 syssize = pm / 16;
  memcpy(&f[0x1f4], &syssize, 4);
  f[0x1fe] = 0x55;
  f[0x1ff] = 0xaa;
  f[0x200] = 0xeb;
  // The header ends at 0x202 plus this jump displacement: 0x6a gives 0x26c, so it spans 0x26c -
  // 0x1f1 = 123 bytes.
  f[0x201] = jump;
  memcpy(&f[0x202], "HdrS", 4);
  // Version bytes, low one first: protocol 2.15.
  f[0x206] = 0x0f;
  f[0x207] = 0x02;
  f[0x211] = LOADFLAG_HIGH | LOADFLAG_HEAP;
  u32 v = 0x7fffffff;
  memcpy(&f[0x22c], &v, 4);
  f[0x234] = 1;
  memcpy(&f[0x236], &xloadflags, 2);
  v = 0x7ff;
  memcpy(&f[0x238], &v, 4);
  // Bytes past the header that must never be copied.
  for (u32 i = 0x26c; i < 0x290; i++) f[i] = 0xee;
  f[5 * 512] = 0x90;
  return f;
}

TEST(BootImage, LayoutFromHeader) {
  std::vector<u8> f = make_image();
  f[0x1f1] = 0;  // old images: 0 means 4
  ImageLayout l;
  ASSERT_EQ(inspect_boot_image(f.data(), f.size(), LoaderOptions{}, &l), nullptr);
  EXPECT_EQ(l.setup_size, 5u * 512);
  EXPECT_EQ(l.pm_size, 0x2000u);
  EXPECT_EQ(l.header_len, sizeof(setup_header));
  EXPECT_EQ(l.cmdline_size, 0x7ffu);

  // The jump gives the header's length; a longer header is cut at ours.
  struct {
    u8 jump;
    u32 len;
  } jumps[] = {{0x66, 0x202 + 0x66 - 0x1f1}, {0x6a, 123}, {0x7f, 123}};
  // 0x66 ends the header at 0x268, which is 119 bytes. 0x7f would end it at 0x281, 144 bytes, but
  // the result is held to the 123 bytes of setup_header.
  for (auto j : jumps) {
    std::vector<u8> g = make_image(0x2000, j.jump);
    ASSERT_EQ(inspect_boot_image(g.data(), g.size(), LoaderOptions{}, &l), nullptr);
    EXPECT_EQ(l.header_len, j.len) << int(j.jump);
  }
}

// Each case starts from a fresh valid image with default options and applies one edit, so the
// refusal comes from that edit. Only the presence of a message is checked, not its text.
TEST(BootImage, Refusals) {
  struct Case {
    const char *name;
    // The lambdas capture nothing, which is what lets them convert to this plain function pointer.
    void (*edit)(std::vector<u8> &, LoaderOptions &);
  };
  // Some edits work through sizes: "short file" drops 16 bytes that the size field still claims,
  // "short jump" ends the header at 0x232, before the relocatable flag at 0x234, and the command
  // line length 0x800 is one more than the image's limit of 0x7ff.
  Case cases[] = {
      {"signature", [](std::vector<u8> &f, LoaderOptions &) { f[0x1fe] = 0; }},
      {"magic", [](std::vector<u8> &f, LoaderOptions &) { f[0x202] = 'X'; }},
      {"old protocol", [](std::vector<u8> &f, LoaderOptions &) { f[0x206] = 0x05; }},
      {"short file", [](std::vector<u8> &f, LoaderOptions &) { f.resize(f.size() - 16); }},
      {"short jump", [](std::vector<u8> &f, LoaderOptions &) { f[0x201] = 0x30; }},
      {"not high", [](std::vector<u8> &f, LoaderOptions &) { f[0x211] = 0; }},
      {"not relocatable",
       [](std::vector<u8> &f, LoaderOptions &o) { f[0x234] = 0, o.load_address = 0x2000000; }},
      {"no 64-bit entry", [](std::vector<u8> &f, LoaderOptions &) { f[0x236] &= ~XLOADFLAG_ENTRY_64; }},
      {"above 4G, 32-bit",
       [](std::vector<u8> &, LoaderOptions &o) { o.entry = 32, o.load_address = 0x100000000; }},
      {"above 4G, not allowed",
       [](std::vector<u8> &f, LoaderOptions &o) {
         // entry keeps its default of 64, so the cleared flag is what forbids the address, unlike
         // in the 32-bit case above.
         f[0x236] &= ~XLOADFLAG_ABOVE_4G, o.load_address = 0x100000000;
       }},
      {"la57 at 32", [](std::vector<u8> &, LoaderOptions &o) { o.la57 = true, o.entry = 32; }},
      {"high cmdline with sentinel",
       [](std::vector<u8> &, LoaderOptions &o) { o.cmdline_high = o.sentinel = true; }},
      {"cmdline too long", [](std::vector<u8> &, LoaderOptions &o) { o.cmdline_len = 0x800; }},
  };
  for (const Case &c : cases) {
    std::vector<u8> f = make_image();
    LoaderOptions o;
    c.edit(f, o);
    ImageLayout l;
    EXPECT_NE(inspect_boot_image(f.data(), f.size(), o, &l), nullptr) << c.name;
  }
}

TEST(BootImage, HeaderCopiedAsFarAsTheJumpSays) {
  std::vector<u8> f = make_image(0x2000, 0x66);  // header ends at 0x268
  memset(&f[0x268], 0xcc, 4);                    // kernel_info_offset: not ours to copy
  ImageLayout l;
  ASSERT_EQ(inspect_boot_image(f.data(), f.size(), LoaderOptions{}, &l), nullptr);
  boot_params bp{};
  bp_take_image_header(&bp, f.data(), l, 0x2345000);
  const u8 *b = reinterpret_cast<const u8 *>(&bp);
  // The comparison stops at 0x210 because type_of_loader and the fields checked below are filled
  // by the loader rather than taken from the image.
  EXPECT_EQ(memcmp(b + 0x1f1, &f[0x1f1], 0x210 - 0x1f1), 0);
  EXPECT_EQ(bp.hdr.kernel_info_offset, 0u);
  // make_image puts 0xee here; a zero shows that the copy did not run on past the header.
  EXPECT_EQ(b[0x26c], 0);
  EXPECT_EQ(bp.hdr.type_of_loader, 0xff);
  // The image also had LOADFLAG_HEAP set, so equality shows that this bit is dropped.
  EXPECT_EQ(bp.hdr.loadflags, LOADFLAG_HIGH);
  EXPECT_EQ(bp.hdr.code32_start, 0x2345000u);
}

// 130 regions split into 128 for the fixed table and 2 for the extension node. The return value is
// the number of extension entries, 0 when the table suffices, or -1 when the node has too little
// room.
TEST(BootParams, E820ExtensionBeyond128) {
  std::vector<MemRegion> r;
  for (u32 i = 0; i < 130; i++) r.push_back({i * 0x10000ull, 0x8000, i % 2 ? 2u : 1u});
  boot_params bp{};
  // A 16-byte setup_data header and space for three 20-byte entries; the two that are used give
  // the length 40 checked below.
  alignas(8) u8 ext_buf[16 + 3 * 20];
  setup_data *ext = reinterpret_cast<setup_data *>(ext_buf);
  EXPECT_EQ(bp_fill_e820(&bp, r.data(), 130, ext, 3), 2);
  EXPECT_EQ(bp.e820_entries, 128);
  EXPECT_EQ(bp.e820_table[127].addr, 127 * 0x10000ull);
  EXPECT_EQ(bp.e820_table[127].type, 2u);
  EXPECT_EQ(ext->type, SD_E820_EXTENSION);
  EXPECT_EQ(ext->len, 40u);
  EXPECT_EQ(ext->next, 0u);
  boot_e820_entry last;
  // The second extension entry starts 20 bytes into the data; copying it out avoids relying on its
  // alignment. Region 129 has an odd index and therefore type 2.
  memcpy(&last, ext->data + 20, sizeof last);
  EXPECT_EQ(last.addr, 129 * 0x10000ull);
  EXPECT_EQ(last.type, 2u);

  EXPECT_EQ(bp_fill_e820(&bp, r.data(), 130, ext, 1), -1);
  // With 7 regions no extension is needed, so a null node with no capacity is accepted, and the
  // entry count left by the earlier calls is replaced.
  EXPECT_EQ(bp_fill_e820(&bp, r.data(), 7, nullptr, 0), 0);
  EXPECT_EQ(bp.e820_entries, 7);
}

TEST(BootParams, ScribbleOnlyWhereCleaningWipes) {
  boot_params clean{};
  u8 *c = reinterpret_cast<u8 *>(&clean);
  // A pattern that varies from byte to byte, so an overwritten, zeroed or moved byte shows up. At
  // the sentinel, 0x1ef, it gives 0x8a, so finding 0xff there proves a write.
  for (u32 i = 0; i < sizeof clean; i++) c[i] = (u8)(i * 7 + 1);
  boot_params bp = clean;
  bp_scribble_wiped_ranges(&bp);
  const u8 *b = reinterpret_cast<const u8 *>(&bp);
  // The ranges cleaning keeps, from the boot protocol.
  struct {
    u32 off, len;
  } kept[] = {{0x000, 0x54}, {0x058, 0x18}, {0x080, 0x40}, {0x13c, 4}, {0x1c0, 0x2b}, {0x1ec, 1},
              {0x1f1, 0x7b}, {0x290, 0xa40}, {0xd00, 0x1ec}};
  for (auto k : kept) EXPECT_EQ(memcmp(b + k.off, c + k.off, k.len), 0) << std::hex << k.off;
  EXPECT_EQ(bp.sentinel, 0xff);
  EXPECT_NE(bp.ext_cmd_line_ptr, clean.ext_cmd_line_ptr);
  EXPECT_NE(bp.acpi_rsdp_addr, clean.acpi_rsdp_addr);
  EXPECT_NE(bp.kbd_status, clean.kbd_status);
  // The last byte of the page and the first byte after the header (0x1f1 + 0x7b = 0x26c) lie
  // outside the kept ranges, so both must have changed.
  EXPECT_NE(b[0xfff], c[0xfff]);
  EXPECT_NE(b[0x26c], c[0x26c]);
}

TEST(BootParams, SetupChain) {
  alignas(8) u8 buf[SETUP_CHAIN_BYTES_MAX];
  // The chain is built in buf but linked by addresses from phys upwards, so the test turns each
  // link into a buffer offset with at - phys.
  const u64 phys = 0x200000000;
  u32 used = build_setup_chain(buf, sizeof buf, phys, 5, 0x13000);
  ASSERT_GT(used, 0u);
  std::vector<u32> types;
  u64 at = phys;
  for (int n = 0; n < 5; n++) {
    // The lower bound is asserted first because the unsigned subtraction after it would wrap for
    // an address below phys.
    ASSERT_GE(at, phys);
    ASSERT_LE(at - phys + sizeof(setup_data), used);
    const setup_data *sd = reinterpret_cast<const setup_data *>(buf + (at - phys));
    types.push_back(sd->type);
    if (sd->type == SD_INDIRECT) {
      setup_indirect ind;
      memcpy(&ind, sd->data, sizeof ind);
      EXPECT_EQ(sd->len, sizeof ind);
      // An indirect node must describe a plain type, and its data must lie within the bytes the
      // builder reported as used.
      EXPECT_NE(ind.type & SD_INDIRECT, SD_INDIRECT);
      EXPECT_GE(ind.addr, phys);
      EXPECT_LE(ind.addr + ind.len - phys, used);
    }
    at = sd->next;
  }
  // The last node links to the address passed as the final argument, so a new chain can be put in
  // front of an existing one.
  EXPECT_EQ(at, 0x13000u);
  EXPECT_EQ(types, (std::vector<u32>{6, 9, SD_INDIRECT, 6, 9}));
  // Five nodes do not fit in 64 bytes; the builder answers with 0.
  EXPECT_EQ(build_setup_chain(buf, 64, phys, 5, 0), 0u);
}

std::vector<u8> make_elf(u64 entry, std::vector<elf64_phdr> ph) {
  // A 0x3000-byte file: the 64-byte ELF header, the program headers right behind it, zeros
  // elsewhere. The identification bytes and type fields say 64-bit, little-endian, executable,
  // x86-64.
  std::vector<u8> f(0x3000, 0);
  elf64_hdr eh{};
  memcpy(eh.e_ident, "\x7f" "ELF", 4);
  eh.e_ident[4] = 2;
  eh.e_ident[5] = 1;
  eh.e_type = 2;
  eh.e_machine = 62;
  eh.e_entry = entry;
  eh.e_phoff = 64;
  eh.e_phentsize = sizeof(elf64_phdr);
  eh.e_phnum = (u16)ph.size();
  memcpy(f.data(), &eh, sizeof eh);
  memcpy(f.data() + 64, ph.data(), ph.size() * sizeof(elf64_phdr));
  return f;
}

TEST(ElfKernel, PlanAndRefusals) {
  elf64_phdr text{PT_LOAD, 5, 0x1000, 0xffffffff81000000, 0x1000000, 0x1000, 0x1000, 0x200000};
  elf64_phdr note{4, 4, 0x100, 0, 0, 0x10, 0x10, 4};
  elf64_phdr bss{PT_LOAD, 6, 0x2000, 0xffffffff81200000, 0x1200000, 0x800, 0x4000, 0x200000};
  // The entry is a physical address, 0x40 bytes into text. The note segment is left out of the
  // plan, hence a count of 2, and high is the end in memory of the bss segment: 0x1200000 +
  // 0x4000.
  std::vector<u8> f = make_elf(0x1000040, {text, note, bss});
  ASSERT_TRUE(is_elf_file(f.data(), f.size()));
  ElfPlan plan;
  ASSERT_EQ(inspect_elf_kernel(f.data(), f.size(), &plan), nullptr);
  EXPECT_EQ(plan.count, 2u);
  EXPECT_EQ(plan.entry, 0x1000040u);
  EXPECT_EQ(plan.low, 0x1000000u);
  EXPECT_EQ(plan.high, 0x1204000u);
  EXPECT_EQ(plan.seg[1].filesz, 0x800u);

  // The temporary file lives until the end of the full expression, so the data pointer stays valid
  // during the call. The entry 0x3000000 lies outside the one segment.
  EXPECT_NE(inspect_elf_kernel(make_elf(0x3000000, {text}).data(), 0x3000, &plan), nullptr);
  elf64_phdr beyond = text;
  // From offset 0x1000 these bytes would end at 0x4000, past the 0x3000-byte file.
  beyond.p_filesz = beyond.p_memsz = 0x3000;
  EXPECT_NE(inspect_elf_kernel(make_elf(0x1000040, {beyond}).data(), 0x3000, &plan), nullptr);
  elf64_phdr bigger = text;
  // The bytes end exactly at the file's end, so what is refused is a file size above the memory
  // size of 0x1000.
  bigger.p_filesz = 0x2000;
  EXPECT_NE(inspect_elf_kernel(make_elf(0x1000040, {bigger}).data(), 0x3000, &plan), nullptr);
  EXPECT_NE(inspect_elf_kernel(make_elf(0x1000040, {note}).data(), 0x3000, &plan), nullptr);
  std::vector<u8> elf32 = make_elf(0x1000040, {text});
  elf32[4] = 1;
  EXPECT_NE(inspect_elf_kernel(elf32.data(), elf32.size(), &plan), nullptr);
}

}  // namespace
