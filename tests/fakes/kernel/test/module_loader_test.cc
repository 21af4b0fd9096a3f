// The module loader on the built module and on altered copies of it: what
// a good module gets (layout, relocation, static call, parameters, discarded
// init code) and the refusal of each kind of bad input.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/mman.h>

#include <cerrno>
#include <algorithm>
#include <functional>

#include "kernel_test_support.h"
#include "module_sign.h"

namespace {

using kernel_test::ElfEditor;
using kernel_test::KernelTest;
using kernel_test::resign;
using kernel_test::signed_module;
using kernel_test::unsigned_module;

// Runs the module loader on the built module and on damaged copies, and checks results, messages
// and what remains in the kernel afterwards. Good loads are inspected through the LoadedModule
// record, either in the before_init hook, while init code is still mapped, or after the load has
// finished. Bad images come from a table: edits to the unsigned image are signed again so that
// they get past the signature check, while signature cases alter the signed bytes directly. The
// fixture shares one kernel and loader within a test, so a successful load must be unloaded before
// the same module can be loaded again.
class LoaderTest : public KernelTest {};

TEST_F(LoaderTest, SignatureTrailerAndLengthLocateTheSignedContent) {
  const auto &image = signed_module();
  const size_t n = image.size();
  // The trailer takes 40 bytes, a 12-byte module_signature and a 28-byte marker, so the
  // subtractions below need a longer image.
  ASSERT_GT(n, 40u);
  EXPECT_EQ(std::string(image.end() - 28, image.end()), "~Module signature appended~\n");
  module_signature ms;
  // Copied out because the record may lie at any alignment in the file.
  std::memcpy(&ms, &image[n - 40], sizeof ms);
  EXPECT_EQ(ms.id_type, PKEY_ID_PKCS7);
  EXPECT_EQ(ms.algo | ms.hash | ms.signer_len | ms.key_id_len, 0);
  // The length is stored big-endian, so it is swapped on this little-endian host.
  const u32 sig_len = __builtin_bswap32(ms.sig_len);
  EXPECT_EQ(image[n - 40 - sig_len], 0x30);  // a DER SEQUENCE starts the signature
  // The signed content ends with the ELF section header table.
  const auto &elf = unsigned_module();
  // Going back from the end: 28 bytes of marker, 12 of record, sig_len of signature, and the rest
  // is what was signed.
  EXPECT_EQ(elf.size(), n - 40 - sig_len);
  Elf64_Ehdr eh;
  std::memcpy(&eh, elf.data(), sizeof eh);
  EXPECT_EQ(eh.e_shoff + eh.e_shnum * sizeof(Elf64_Shdr), elf.size());
}

TEST_F(LoaderTest, LinksBelowTwoGigabytesAndPatchesTheStaticCall) {
  u64 site_target = 0, init_page = 0;
  kernel::LoadOptions opts;
  // The hook runs after linking but before init, the one point where .init sections and their
  // symbols can still be examined. It stores what the checks after the load need.
  opts.before_init = [&](const kernel::LoadedModule &m) {
    EXPECT_LT(reinterpret_cast<u64>(m.core.base) + m.core.size, u64{1} << 31);
    EXPECT_EQ(reinterpret_cast<u64>(m.record->init), m.symbol("init_module"));
    EXPECT_EQ(m.symbol("init_module"), m.symbol("dummy_init_module"));
    EXPECT_EQ(reinterpret_cast<u64>(m.record->exit), m.symbol("cleanup_module"));
    EXPECT_EQ(m.symbol("cleanup_module"), m.symbol("dummy_cleanup_module"));
    // The one static call site now calls cond_resched's target directly.
    const u64 table = m.section(".static_call_sites");
    s32 rel;
    std::memcpy(&rel, reinterpret_cast<void *>(table), sizeof rel);
    // The first field of a call site entry is relative to its own address, so adding it to the
    // table's address gives the call instruction.
    const u64 site = table + rel;
    // 0xe8 is the opcode of a near call with a 32-bit displacement, five bytes in all.
    EXPECT_EQ(*reinterpret_cast<const u8 *>(site), 0xe8);
    std::memcpy(&rel, reinterpret_cast<void *>(site + 1), sizeof rel);
    // The displacement counts from the next instruction: a call at 0x1000 with displacement 0x20
    // goes to 0x1025.
    site_target = site + 5 + rel;
    // Saved now because the loader clears init.base once init has run.
    init_page = reinterpret_cast<u64>(m.init.base);
  };
  ASSERT_EQ(loader.load(signed_module(), "numdummies=2", &message, opts), 0) << message;
  EXPECT_EQ(site_target, k.cond_resched_target());
  // Together with the two cond_resched calls below, this shows that init went straight to the
  // target and never through the trampoline.
  EXPECT_EQ(k.trampoline_calls, 0u);
  EXPECT_EQ(k.cond_resched_calls, 2u);

  const kernel::LoadedModule *m = loader.find("dummy");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(std::string(m->record->name), "dummy");
  EXPECT_EQ(m->record->state, MODULE_STATE_LIVE);
  EXPECT_EQ(m->record->num_kp, 1u);
  EXPECT_EQ(reinterpret_cast<u64>(m->record->kp), m->section("__param"));
  // Reads the module's own variable in memory, so it shows that the argument reached the address
  // the module uses.
  EXPECT_EQ(*reinterpret_cast<const int *>(m->symbol("numdummies")), 2);
  // .init sections are gone: unmapped, forgotten, and the record says so.
  EXPECT_EQ(m->init.base, nullptr);
  EXPECT_EQ(m->record->init_base, nullptr);
  // A symbol from a discarded section now looks up as 0 instead of giving a stale address.
  EXPECT_EQ(m->symbol("dummy_init_module"), 0u);
  ASSERT_NE(init_page, 0u);
  // msync fails with ENOMEM on an unmapped page, so it tests the mapping without touching memory
  // that may be gone.
  EXPECT_EQ(msync(reinterpret_cast<void *>(init_page), 4096, MS_ASYNC), -1);
  EXPECT_EQ(errno, ENOMEM);
}

TEST_F(LoaderTest, ModuleAndParameterRecords) {
  // In the file: zero but for the name, with init and exit by relocation.
  kernel_elf::ElfFile elf;
  std::string why;
  ASSERT_TRUE(elf.parse(unsigned_module(), &why)) << why;
  const auto *rec = elf.find(".gnu.linkonce.this_module");
  ASSERT_NE(rec, nullptr);
  std::vector<uint8_t> want(sizeof(module), 0);
  std::memcpy(&want[offsetof(module, name)], "dummy", 5);
  // The four-iterator form also compares lengths, so the section must be exactly as large as the
  // module structure.
  EXPECT_TRUE(std::equal(rec->bytes.begin(), rec->bytes.end(), want.begin(), want.end()));
  const auto relas = elf.relas(*elf.find(".rela.gnu.linkonce.this_module"));
  ASSERT_EQ(relas.size(), 2u);
  EXPECT_EQ(relas[0].r_offset, offsetof(module, init));
  EXPECT_EQ(elf.symbol_name(elf.symbols()[ELF64_R_SYM(relas[0].r_info)]), "init_module");
  EXPECT_EQ(relas[1].r_offset, offsetof(module, exit));
  EXPECT_EQ(elf.symbol_name(elf.symbols()[ELF64_R_SYM(relas[1].r_info)]), "cleanup_module");
  // Both pointers need a full 64-bit absolute relocation.
  for (const auto &r : relas)
    EXPECT_EQ(ELF64_R_TYPE(r.r_info), R_X86_64_64);

  // Linked: the one parameter record.
  ASSERT_EQ(load(), 0) << message;
  const kernel::LoadedModule *m = loader.find("dummy");
  const kernel_param &kp = m->record->kp[0];
  EXPECT_STREQ(kp.name, "numdummies");
  // The record must point at the module's own copy of the string; an equal text elsewhere would
  // not do.
  EXPECT_EQ(reinterpret_cast<u64>(kp.name), m->symbol("__param_str_numdummies"));
  EXPECT_EQ(kp.mod, m->record);
  // The operations pointer is resolved against the kernel's export table, not within the module.
  EXPECT_EQ(reinterpret_cast<u64>(kp.ops), k.find_export("param_ops_int")->address);
  EXPECT_EQ(kp.perm, 0);
  EXPECT_EQ(kp.level, -1);
  EXPECT_EQ(kp.flags, 0);
  EXPECT_EQ(reinterpret_cast<u64>(kp.arg), m->symbol("numdummies"));
}

TEST_F(LoaderTest, Parameters) {
  // Numbers follow C prefixes, so 010 is octal and gives 8. 4294967296 is 2^32, too large for an
  // int, and gives -ERANGE, while malformed text gives -EINVAL. An unknown parameter is only
  // reported. The value column is not used for refused loads.
  const struct {
    const char *args;
    int want;
    int value;  // of numdummies after a load
  } cases[] = {
      {"", 0, 1},
      {"numdummies=4", 0, 4},
      {"numdummies=-1", 0, -1},
      {"numdummies=010", 0, 8},
      {"unknown=1 numdummies=2", 0, 2},
      {"numdummies=abc", -EINVAL, 0},
      {"numdummies=1x", -EINVAL, 0},
      {"numdummies=", -EINVAL, 0},
      {"numdummies", -EINVAL, 0},
      {"numdummies=4294967296", -ERANGE, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    ASSERT_EQ(load(c.args), c.want) << message;
    // A refused load leaves no module to read or unload.
    if (c.want)
      continue;
    EXPECT_EQ(*reinterpret_cast<const int *>(loader.find("dummy")->symbol("numdummies")), c.value);
    if (std::string_view(c.args).starts_with("unknown")) {
      EXPECT_NE(message.find("unknown parameter 'unknown' ignored"), std::string::npos);
    }
    // Without this the next round would get -EEXIST. A new load also starts from the module's
    // default of 1 again, not from the last value.
    ASSERT_EQ(loader.unload("dummy", &message), 0);
  }
}

TEST_F(LoaderTest, LoadsOnceAndUnloadsOnce) {
  ASSERT_EQ(load(), 0) << message;
  EXPECT_EQ(load(), -EEXIST);
  EXPECT_NE(message.find("already loaded"), std::string::npos);
  // Succeeds because the refused second load left the first module in place.
  EXPECT_EQ(loader.unload("dummy", &message), 0);
  EXPECT_EQ(loader.unload("dummy", &message), -ENOENT);
}

// A key and certificate the loader does not trust.
std::string other_key_file() {
  // Built on first use and kept for the whole process, since generating an RSA key is slow.
  static const std::string path = [] {
    EVP_PKEY *key = EVP_RSA_gen(2048);
    X509 *x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    // Valid from now for one hour.
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME *n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("other"), -1, -1, 0);
    // Using the subject as issuer makes the certificate self-signed.
    X509_set_issuer_name(x, n);
    // Signing comes after all fields are set, because the signature covers them.
    X509_sign(x, key, EVP_sha256());
    const std::string p = ::testing::TempDir() + "/other_module_key.pem";
    FILE *f = std::fopen(p.c_str(), "w");
    // Key and certificate go into one PEM file, so the same path serves for both arguments of
    // Signer::load.
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    PEM_write_X509(f, x);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(key);
    return p;
  }();
  return path;
}

// One row of the refusal table. Either edit or image is set, and the other is null; the loop
// prefers image when it is present.
struct Refusal {
  const char *what;
  // Alters a copy of the unsigned module; re-signed afterwards unless the
  // mutation is about the signature.
  std::function<void(ElfEditor &)> edit;
  std::function<std::vector<uint8_t>()> image;  // instead of edit
  int error;
  // A part of the loader's message, which tells apart the many cases that share an error number.
  const char *says;
};

// Finds an entry by its position in the section, 24 bytes each, so index 2 lies 48 bytes in. The
// index is not checked against the section's size.
size_t rela_of(const ElfEditor &e, const char *rela_section, size_t index) {
  return e.section(rela_section).hdr.sh_offset + index * sizeof(Elf64_Rela);
}

// Points a relocation at another symbol but keeps its type and addend, so that only the target is
// wrong. r_info holds the symbol index in its upper 32 bits and the type in its lower ones.
void set_rela_symbol(ElfEditor &e, size_t off, size_t sym) {
  auto r = e.read<Elf64_Rela>(off);
  r.r_info = ELF64_R_INFO(sym, ELF64_R_TYPE(r.r_info));
  e.write(off, r);
}

TEST_F(LoaderTest, RefusesBadModules) {
  auto signed_copy = [](std::function<void(std::vector<uint8_t> &)> f) {
    // Captures the edit by value, as the returned function runs long after signed_copy has
    // returned.
    return [f] {
      auto v = signed_module();
      f(v);
      return v;
    };
  };
  // Signature cases count from the end of the image: 41 is the last signature byte, 38 the
  // id_type, and 32 the highest byte of the big-endian length, where 0x7f claims more than two
  // billion bytes. The remaining rows reach the ELF and linking checks with a valid signature.
  const Refusal cases[] = {
      {"unsigned", nullptr, [] { return unsigned_module(); }, -ENODATA, "unsigned"},
      {"content changed after signing", nullptr, signed_copy([](auto &v) { v[0x100] ^= 1; }), -EKEYREJECTED,
       "does not verify"},
      {"signature value changed", nullptr, signed_copy([](auto &v) { v[v.size() - 41] ^= 0x40; }),
       -EKEYREJECTED, "does not verify"},
      {"signature type", nullptr, signed_copy([](auto &v) { v[v.size() - 38] = 1; }), -ENOPKG, "PKCS#7"},
      {"signature length", nullptr, signed_copy([](auto &v) { v[v.size() - 32] = 0x7f; }), -EBADMSG,
       "does not fit"},
      {"signature not DER", nullptr, signed_copy([](auto &v) {
         const u32 len = __builtin_bswap32(*reinterpret_cast<const u32 *>(&v[v.size() - 32]));
         // Replaces the tag of the outer DER SEQUENCE, 0x30, with that of an OCTET STRING, so the
         // signature has the right length but the wrong structure.
         v[v.size() - 40 - len] = 0x04;
       }),
       -EBADMSG, "malformed"},
      {"signed by another key", nullptr,
       [] {
         std::string why;
         auto s = module_sign::Signer::load(other_key_file(), other_key_file(), &why);
         auto v = unsigned_module();
         // The signature itself is well formed; only the key is one the loader does not know.
         EXPECT_TRUE(s && s->append_signature(v, &why)) << why;
         return v;
       },
       -ENOKEY, "unknown key"},
      {"not ELF", [](ElfEditor &e) { e.bytes()[1] = 'X'; }, nullptr, -ENOEXEC, "not an ELF file"},
      {"wrong machine", [](ElfEditor &e) { e.write<u16>(offsetof(Elf64_Ehdr, e_machine), EM_386); }, nullptr,
       -ENOEXEC, "not an x86-64"},
      {"not relocatable", [](ElfEditor &e) { e.write<u16>(offsetof(Elf64_Ehdr, e_type), ET_EXEC); }, nullptr,
       -ENOEXEC, "not a relocatable"},
      {"section table past the end",
       [](ElfEditor &e) { e.write<u64>(offsetof(Elf64_Ehdr, e_shoff), e.bytes().size() - 64); }, nullptr,
       -ENOEXEC, "past the end"},
      {"section past the end",
       [](ElfEditor &e) {
         e.write<u64>(e.shdr_offset(".text") + offsetof(Elf64_Shdr, sh_offset), e.bytes().size());
       },
       nullptr, -ENOEXEC, "past the end of the file"},
      {"REL relocations",
       [](ElfEditor &e) { e.write<u32>(e.shdr_offset(".rela.text") + offsetof(Elf64_Shdr, sh_type), SHT_REL); },
       nullptr, -ENOEXEC, "REL relocations"},
      {"bad alignment",
       [](ElfEditor &e) { e.write<u64>(e.shdr_offset(".text") + offsetof(Elf64_Shdr, sh_addralign), 3); },
       nullptr, -ENOEXEC, "bad alignment"},
      {"huge uninitialised section",
       [](ElfEditor &e) { e.write<u64>(e.shdr_offset(".bss") + offsetof(Elf64_Shdr, sh_size), u64{1} << 40); },
       nullptr, -ENOEXEC, "too large"},
      {"other version magic",
       [](ElfEditor &e) { e.write_text(e.find_text(".modinfo", "vermagic=") + 9, "9"); }, nullptr, -ENOEXEC,
       "version magic"},
      {"no version magic", [](ElfEditor &e) { e.write_text(e.find_text(".modinfo", "vermagic="), "vermagix"); },
       nullptr, -ENOEXEC, "no version magic"},
      {"no module information",
       [](ElfEditor &e) { e.write_text(e.find_text(".shstrtab", ".modinfo"), ".modinfX"); }, nullptr, -ENOEXEC,
       "no module information"},
      {"no version table",
       [](ElfEditor &e) { e.write_text(e.find_text(".shstrtab", "__versions"), "__versionZ"); }, nullptr,
       -ENOEXEC, "no symbol version table"},
      {"partial version record",
       [](ElfEditor &e) {
         const size_t off = e.shdr_offset("__versions") + offsetof(Elf64_Shdr, sh_size);
         // One byte less leaves the last record incomplete, so the size is no longer a multiple of
         // the record size.
         e.write<u64>(off, e.read<u64>(off) - 1);
       },
       nullptr, -ENOEXEC, "partial record"},
      {"symbol version mismatch",
       [](ElfEditor &e) {
         const size_t off = e.version_offset("rtnl_lock");
         // Flips one bit of the stored CRC and leaves the name alone, so the record is found but
         // does not match.
         e.write<u64>(off, e.read<u64>(off) ^ 1);
       },
       nullptr, -EINVAL, "disagrees about version of symbol rtnl_lock"},
      {"symbol version missing", [](ElfEditor &e) { e.bytes()[e.version_offset("consume_skb") + 8] = 'C'; },
       nullptr, -EINVAL, "no symbol version for consume_skb"},
      {"layout version mismatch",
       [](ElfEditor &e) {
         const size_t off = e.version_offset("module_layout");
         // A mismatch on module_layout is expected to give -ENOEXEC, while one on an ordinary
         // symbol gives -EINVAL.
         e.write<u64>(off, e.read<u64>(off) + 1);
       },
       nullptr, -ENOEXEC, "disagrees about version of symbol module_layout"},
      {"unknown symbol", [](ElfEditor &e) { e.bytes()[e.symbol_name_offset("rtnl_lock")] = 'R'; }, nullptr,
       -ENOENT, "Unknown symbol Rtnl_lock"},
      {"unknown relocation type",
       [](ElfEditor &e) {
         const size_t off = rela_of(e, ".rela.text", 0);
         auto r = e.read<Elf64_Rela>(off);
         // GOTPCREL is type 9, the number expected in the message.
         r.r_info = ELF64_R_INFO(ELF64_R_SYM(r.r_info), R_X86_64_GOTPCREL);
         e.write(off, r);
       },
       nullptr, -ENOEXEC, "unknown relocation type 9"},
      {"relocation past the section",
       [](ElfEditor &e) {
         const size_t off = rela_of(e, ".rela.text", 0);
         auto r = e.read<Elf64_Rela>(off);
         // Starts inside .text, but even a 4-byte field would run 2 bytes past the end, so the
         // loader has to count the width as well as the offset.
         r.r_offset = e.section(".text").hdr.sh_size - 2;
         e.write(off, r);
       },
       nullptr, -ENOEXEC, "relocation past the end of .text"},
      {"relocation symbol out of range",
       [](ElfEditor &e) { set_rela_symbol(e, rela_of(e, ".rela.text", 0), 0xffffff); }, nullptr, -ENOEXEC,
       "bad symbol index"},
      {"relocation against an unloaded section",
       [](ElfEditor &e) { set_rela_symbol(e, rela_of(e, ".rela.text", 0), e.symbol_index("____versions")); },
       nullptr, -ENOEXEC, "not loaded"},
      {"relocation place not zero",
       [](ElfEditor &e) {
         const auto r = e.read<Elf64_Rela>(rela_of(e, ".rela.text", 0));
         // RELA entries carry their addend themselves, and the loader insists that the place to be
         // patched holds zero beforehand.
         e.bytes()[e.file_offset(".text", r.r_offset)] = 1;
       },
       nullptr, -ENOEXEC, "is not zero"},
      {"module record size",
       [](ElfEditor &e) {
         // Shrinks the record from 152 to 144 bytes.
         e.write<u64>(e.shdr_offset(".gnu.linkonce.this_module") + offsetof(Elf64_Shdr, sh_size),
                      sizeof(module) - 8);
       },
       nullptr, -ENOEXEC, "module record"},
      {"module name",
       [](ElfEditor &e) { e.write_text(e.file_offset(".gnu.linkonce.this_module", offsetof(module, name)), "d/"); },
       nullptr, -ENOEXEC, "bad module name"},
      {"init entry outside code",
       [](ElfEditor &e) {
         // The .data symbol resolves to a loaded address, so only the check that the entry lies in
         // code can refuse it.
         set_rela_symbol(e, e.rela_offset(".rela.gnu.linkonce.this_module", offsetof(module, init)),
                         e.section_symbol_index(".data"));
       },
       nullptr, -ENOEXEC, "entry outside the module's code"},
      {"static call site not a call",
       [](ElfEditor &e) {
         // The entry's first field is relocated against .init.text, so the addend is the offset of
         // the call instruction there.
         const auto r = e.read<Elf64_Rela>(e.rela_offset(".rela.static_call_sites", 0));
         e.bytes()[e.file_offset(".init.text", r.r_addend)] = 0x90;
       },
       nullptr, -EINVAL, "not a call of its trampoline"},
      {"static call key",
       [](ElfEditor &e) {
         // Offset 4 is the second field of the entry, the key. rtnl_lock resolves as a symbol but
         // is no static call key.
         set_rela_symbol(e, e.rela_offset(".rela.static_call_sites", 4), e.symbol_index("rtnl_lock"));
       },
       nullptr, -EINVAL, "names no static call"},
      {"parameter operations",
       [](ElfEditor &e) {
         // Another symbol that resolves without error, so the refusal must come from checking
         // which operations it names.
         set_rela_symbol(e, e.rela_offset(".rela__param", offsetof(kernel_param, ops)), e.symbol_index("rtnl_lock"));
       },
       nullptr, -ENOEXEC, "unknown operations"},
      {"parameter in read-only data",
       [](ElfEditor &e) {
         // .rodata is loaded but not writable, and storing a parameter there would fault.
         set_rela_symbol(e, e.rela_offset(".rela__param", offsetof(kernel_param, arg)),
                         e.section_symbol_index(".rodata"));
       },
       nullptr, -ENOEXEC, "does not point at writable data"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> image;
    if (c.image) {
      image = c.image();
    } else {
      // Each case edits a fresh copy, so no damage carries over to the next one.
      ElfEditor e(unsigned_module());
      c.edit(e);
      image = resign(e.bytes());
    }
    EXPECT_EQ(load("", image), c.error) << message;
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    EXPECT_EQ(loader.find("dummy"), nullptr);
  }
  EXPECT_EQ(k.net().live_devices, 0);
  // No devices and no link kind after all the refusals: none of the bad modules left a trace of
  // its init code.
  EXPECT_EQ(k.net().find_link_ops("dummy"), nullptr);
  // And the untouched module still loads.
  EXPECT_EQ(load("", resign(unsigned_module())), 0) << message;
}

TEST_F(LoaderTest, FailedInitFreesTheModule) {
  // Makes the device allocation inside the module's init fail, which gives -ENOMEM, the -12 in the
  // message.
  k.inject(kernel::Fault::alloc_netdev, 1);
  EXPECT_EQ(load(), -ENOMEM);
  EXPECT_NE(message.find("init_module failed: -12"), std::string::npos) << message;
  EXPECT_EQ(loader.find("dummy"), nullptr);
  // Loads under the same name, which shows that the failed module was removed and that the
  // injected fault does not persist.
  EXPECT_EQ(load(), 0) << message;
}

}  // namespace
