// A short, bounded, deterministic fuzz of the module loader: mutated copies
// of the built module (mostly re-signed, so that parsing and linking are
// reached) must each get 0 or a negative error number with a message, and
// never crash or touch memory they should not (the test runs under the
// address and undefined-behaviour sanitizers). Modules are linked but their
// code is never run: mutated code would crash a real kernel proper too.
#include <cstdio>
#include <map>
#include <random>
#include <set>

#include "kernel_test_support.h"

namespace {

using kernel_test::ElfEditor;
using kernel_test::KernelTest;

constexpr int kIterations = 1500;
constexpr uint64_t kSeed = 0x6d6f64756c65;

class LoaderFuzz : public KernelTest {};

u64 interesting(std::mt19937_64 &rng, u64 size) {
  const u64 values[] = {0, 1, 2, 7, 8, 0x7f, 0x80, 0xff, 0x7fffffff, 0x80000000, 0xffffffff,
                        ~u64{0}, size, size - 1, size + 1, u64{1} << 40};
  return values[rng() % std::size(values)];
}

// Where the records of the unaltered module lie; mutations aim there.
struct Map {
  u64 shoff = 0, shnum = 0;
  std::vector<std::pair<u64, u64>> relas;  // offset, entries
  u64 symtab = 0, nsyms = 0;
  std::vector<std::pair<u64, u64>> records;  // offset, size
};

const Map &module_map() {
  static const Map map = [] {
    Map m;
    ElfEditor e(kernel_test::unsigned_module());
    Elf64_Ehdr eh = e.read<Elf64_Ehdr>(0);
    m.shoff = eh.e_shoff;
    m.shnum = eh.e_shnum;
    for (u64 i = 0; i < m.shnum; i++) {
      const auto s = e.read<Elf64_Shdr>(m.shoff + i * sizeof(Elf64_Shdr));
      if (s.sh_type == SHT_RELA && s.sh_size)
        m.relas.emplace_back(s.sh_offset, s.sh_size / sizeof(Elf64_Rela));
    }
    const auto &st = e.section(".symtab").hdr;
    m.symtab = st.sh_offset;
    m.nsyms = st.sh_size / sizeof(Elf64_Sym);
    for (const char *n : {".modinfo", "__versions", "__param", ".static_call_sites", ".gnu.linkonce.this_module"})
      m.records.emplace_back(e.section(n).hdr.sh_offset, e.section(n).hdr.sh_size);
    return m;
  }();
  return map;
}

void poke(std::vector<uint8_t> &elf, u64 at, u64 v, size_t width) {
  if (at < elf.size())
    std::memcpy(&elf[at], &v, std::min<u64>(width, elf.size() - at));
}

void mutate(std::mt19937_64 &rng, std::vector<uint8_t> &elf) {
  const Map &m = module_map();
  switch (rng() % 6) {
    case 0:  // a few random bytes anywhere
      for (int i = 0, n = 1 + rng() % 8; i < n; i++)
        elf[rng() % elf.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
      return;
    case 1: {  // one field of a section header
      const u64 at = m.shoff + (rng() % m.shnum) * sizeof(Elf64_Shdr) + (rng() % 8) * 8;
      poke(elf, at, interesting(rng, elf.size()), (rng() & 1) ? 8 : 4);
      return;
    }
    case 2: {  // one relocation entry
      const auto [off, n] = m.relas[rng() % m.relas.size()];
      const u64 at = off + (rng() % n) * sizeof(Elf64_Rela) + (rng() % 3) * 8;
      poke(elf, at, (rng() & 1) ? interesting(rng, elf.size()) : rng(), (rng() & 1) ? 8 : 4);
      return;
    }
    case 3: {  // one field of a symbol
      const u64 at = m.symtab + (rng() % m.nsyms) * sizeof(Elf64_Sym);
      const size_t field = std::array<size_t, 5>{0, 4, 6, 8, 16}[rng() % 5];
      poke(elf, at + field, interesting(rng, elf.size()), field == 4 ? 1 : field == 6 ? 2 : field == 0 ? 4 : 8);
      return;
    }
    case 4: {  // a byte of a section the loader reads as records
      const auto [off, size] = m.records[rng() % m.records.size()];
      poke(elf, off + rng() % size, rng(), 1);
      return;
    }
    default:  // cut short
      elf.resize(rng() % elf.size());
      return;
  }
}

TEST_F(LoaderFuzz, MutatedModulesAreRefusedCleanly) {
  std::mt19937_64 rng(kSeed);
  const std::set<int> known = {-ENOENT, -ENOEXEC, -ENOMEM, -EINVAL, -ERANGE, -ENODATA,
                               -EBADMSG, -ENOPKG, -ENOKEY, -EKEYREJECTED, -EEXIST};
  kernel::LoadOptions link_only;
  link_only.run_init = false;
  int accepted = 0, refused = 0;
  std::map<int, int> by_error;
  for (int i = 0; i < kIterations; i++) {
    std::vector<uint8_t> image;
    if (rng() % 8 == 0) {
      image = kernel_test::signed_module();  // the signature's own bytes
      image[image.size() - 1 - rng() % std::min<size_t>(image.size(), 700)] ^= 1 + rng() % 255;
    } else {
      std::vector<uint8_t> elf = kernel_test::unsigned_module();
      for (int m = 0, n = 1 + rng() % 3; m < n; m++)
        if (!elf.empty())
          mutate(rng, elf);
      image = kernel_test::resign(std::move(elf));
    }
    const int err = loader.load(image, (rng() & 1) ? "numdummies=2" : "", &message, link_only);
    if (err == 0) {
      accepted++;
      continue;
    }
    refused++;
    by_error[err]++;
    EXPECT_TRUE(known.count(err)) << "iteration " << i << ": " << err << " " << message;
    EXPECT_FALSE(message.empty()) << "iteration " << i;
  }
  std::printf("%d mutants: %d linked, %d refused;", kIterations, accepted, refused);
  for (const auto &[err, n] : by_error)
    std::printf(" %d x%d", err, n);
  std::printf("\n");
  EXPECT_GT(refused, kIterations / 2);
  EXPECT_GT(accepted, 0);  // mutations of bytes nobody reads are harmless
  EXPECT_EQ(loader.find("dummy"), nullptr);
  EXPECT_EQ(k.net().live_devices, 0);
}

}  // namespace
