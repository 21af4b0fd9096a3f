// The harness's module loader (host code, tests only).
#include "module_loader.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "elf_file.h"
#include "net_core.h"

namespace kernel {

namespace {

// Loads signed module files into the test process and runs them there. load splits off and
// verifies the appended signature, parses the ELF content, then drives a Linker through ordered
// steps: checks, placement, symbols, relocation, static calls, parameters. Each step relies on
// fields filled by earlier ones. Page protections follow, and then the module's init. The Linker
// owns the memory until init succeeds, so an early return frees it; after that the module list
// holds it until unload runs the exit routine. Failures are negative error numbers with a text in
// the caller's message.
constexpr size_t kTrailerLen = sizeof(MODULE_SIG_STRING) - 1;
constexpr u64 kPage = 4096;
// The 16 MiB limit applies to each section and to each of the two regions, so core and init
// together may take twice that.
constexpr u64 kMaxModuleMemory = 16u << 20;
constexpr size_t kVersionRecord = sizeof(modversion_info);

// Protection groups in the order they lie in a region. Region::protect indexes its table of page
// rights by these values, so both must change together.
enum Group { kText, kRo, kRw, kGroups };

// Works only when a is a power of two: align_up(0x1234, 0x1000) is 0x2000, and 0x2000 stays as it
// is.
u64 align_up(u64 v, u64 a) { return (v + a - 1) & ~(a - 1); }

bool fits_s32(s64 v) { return v >= INT32_MIN && v <= INT32_MAX; }

std::string hex(u64 v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

// One mapped block of a module with its three groups one after another. Group bounds are offsets
// from base; the starts are page-aligned, the ends are not. There is no destructor, so the holder
// of base must call unmap or pass the address on.
struct Region {
  u8 *base = nullptr;
  u64 size = 0;
  u64 group_start[kGroups] = {}, group_end[kGroups] = {};

  bool map() {
    // mmap refuses a zero length, so an empty region counts as mapped with a null base. A module
    // without .init sections takes this path.
    if (!size)
      return true;
    // MAP_32BIT places the block in the low 2 GiB, so addresses inside the module fit the 32-bit
    // absolute relocations. The pages start writable and not executable because the linker still
    // has to copy and patch them.
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED)
      return false;
    base = static_cast<u8 *>(p);
    return true;
  }
  void unmap() {
    if (base)
      munmap(base, size);
    base = nullptr;
  }
  // Must come after the last write to code or read-only data, since those pages lose their write
  // permission here. Each group starts on its own page, so rounding its end up never reaches into
  // the next group.
  bool protect() const {
    static constexpr int prot[kGroups] = {PROT_READ | PROT_EXEC, PROT_READ, PROT_READ | PROT_WRITE};
    for (int g = 0; g < kGroups; g++) {
      const u64 len = align_up(group_end[g], kPage) - group_start[g];
      if (len && mprotect(base + group_start[g], len, prot[g]) != 0)
        return false;
    }
    return true;
  }
  // Compares len with the room left instead of computing addr + len, so a huge length cannot wrap
  // around and pass. An empty group holds no byte: with len 1, hi - addr is 0 and the test fails.
  bool in_group(u64 addr, u64 len, Group g) const {
    const u64 lo = reinterpret_cast<u64>(base) + group_start[g];
    const u64 hi = reinterpret_cast<u64>(base) + group_end[g];
    return base && addr >= lo && addr <= hi && len <= hi - addr;
  }
};

// Where one ELF section ends up; the entries run parallel to the section list. A section that is
// not loaded keeps offset and address 0.
struct Placement {
  bool loaded = false;
  bool init = false;
  Group group = kRo;
  u64 offset = 0;
  u64 address = 0;
};

// Reports the oldest queued OpenSSL error and drops the others, so they do not turn up in the next
// message. An empty queue gives an empty string, which callers can append as it is.
std::string crypto_error() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e)
    return "";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(": ") + buf;
}

bool valid_module_name(std::string_view n) {
  if (n.empty())
    return false;
  // The cast is needed because isalnum has undefined behaviour for negative char values.
  for (char c : n)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'))
      return false;
  return true;
}

}  // namespace

// Owns the certificate that signatures are checked against. In verify each check runs only while
// err is 0, so the first reason found is the one reported, and every path reaches the cleanup at
// the end.
struct ModuleLoader::Trust {
  X509 *cert = nullptr;
  ~Trust() { X509_free(cert); }

  int verify(std::span<const uint8_t> content, std::span<const uint8_t> sig, std::string *why) const {
    const unsigned char *p = sig.data();
    CMS_ContentInfo *cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(sig.size()));
    int err = 0;
    // Parsing moves p past the structure it read; if p stops short of the end, bytes follow the
    // signature and it is refused.
    if (!cms || p != sig.data() + sig.size()) {
      err = -EBADMSG;
      *why = "malformed signature" + crypto_error();
    } else if (OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_signed || CMS_is_detached(cms) != 1) {
      err = -EBADMSG;
      *why = "signature is not detached signed data";
    }
    // The signer list and what is read from it below belong to cms, so cms is freed only after the
    // last check.
    STACK_OF(CMS_SignerInfo) *signers = err ? nullptr : CMS_get0_SignerInfos(cms);
    if (!err && (!signers || sk_CMS_SignerInfo_num(signers) != 1)) {
      err = -EBADMSG;
      *why = "signature must have exactly one signer";
    }
    if (!err) {
      CMS_SignerInfo *si = sk_CMS_SignerInfo_value(signers, 0);
      X509_ALGOR *digest = nullptr, *sigalg = nullptr;
      CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digest, &sigalg);
      const ASN1_OBJECT *obj = nullptr;
      X509_ALGOR_get0(&obj, nullptr, nullptr, digest);
      const int dnid = OBJ_obj2nid(obj);
      X509_ALGOR_get0(&obj, nullptr, nullptr, sigalg);
      const int snid = OBJ_obj2nid(obj);
      if (dnid != NID_sha256 || (snid != NID_rsaEncryption && snid != NID_sha256WithRSAEncryption)) {
        err = -ENOPKG;
        *why = "signature is not SHA-256 with RSA";
      } else if (CMS_SignerInfo_cert_cmp(si, cert) != 0) {
        // The comparison uses the signer's identifier, not the signature itself. Without it a
        // foreign signature would still fail below, but as -EKEYREJECTED instead of -ENOKEY.
        err = -ENOKEY;
        *why = "signed by an unknown key";
      }
    }
    // Signed without attributes, the signature is over the content itself:
    // RSA PKCS#1 v1.5 with SHA-256, checked against the trusted key.
    if (!err && CMS_signed_get_attr_count(sk_CMS_SignerInfo_value(signers, 0)) >= 0) {
      // The count is -1 when the attribute field is absent, so even an empty attribute set ends up
      // here.
      err = -EBADMSG;
      *why = "signature carries signed attributes";
    }
    if (!err) {
      const ASN1_OCTET_STRING *value = CMS_SignerInfo_get0_signature(sk_CMS_SignerInfo_value(signers, 0));
      EVP_MD_CTX *ctx = EVP_MD_CTX_new();
      if (!value || EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(cert)) != 1 ||
          EVP_DigestVerify(ctx, ASN1_STRING_get0_data(value), ASN1_STRING_length(value), content.data(),
                           content.size()) != 1) {
        err = -EKEYREJECTED;
        *why = "signature does not verify" + crypto_error();
      }
      EVP_MD_CTX_free(ctx);
    }
    CMS_ContentInfo_free(cms);
    ERR_clear_error();
    return err;
  }
};

// Gives 0 for an unknown name, and also for a symbol in init memory once load has unmapped that
// region and cleared init, because the stored address would then dangle. section follows the same
// rule.
u64 LoadedModule::symbol(std::string_view n) const {
  auto it = symbols_.find(n);
  return it == symbols_.end() || (it->second.in_init && !init.base) ? 0 : it->second.address;
}

u64 LoadedModule::section(std::string_view n) const {
  auto it = sections_.find(n);
  return it == sections_.end() || (it->second.in_init && !init.base) ? 0 : it->second.address;
}

// Reads the file from its end: trailer string, then descriptor, then signature, and what remains
// is the content. Both result spans point into image, so image must outlive them. A missing
// trailer gives -ENODATA, which tells an unsigned module from a damaged one.
int split_module_signature(std::span<const uint8_t> image, std::span<const uint8_t> *content,
                           std::span<const uint8_t> *signature, std::string *why) {
  if (image.size() < kTrailerLen ||
      std::memcmp(image.data() + image.size() - kTrailerLen, MODULE_SIG_STRING, kTrailerLen) != 0) {
    *why = "module is unsigned";
    return -ENODATA;
  }
  if (image.size() < kTrailerLen + sizeof(module_signature)) {
    *why = "signature descriptor missing";
    return -EBADMSG;
  }
  // For a file of 1000 bytes, rest is 1000 - 28 - 12 = 960; a signature length of 300 then leaves
  // 660 bytes of content.
  const size_t rest = image.size() - kTrailerLen - sizeof(module_signature);
  module_signature ms;
  std::memcpy(&ms, image.data() + rest, sizeof ms);
  if (ms.id_type != PKEY_ID_PKCS7) {
    *why = "signature type " + std::to_string(ms.id_type) + " is not PKCS#7";
    return -ENOPKG;
  }
  // The swap turns the big-endian field into a host number: bytes 00 00 01 2c load as 0x2c010000
  // and become 300.
  const u32 len = __builtin_bswap32(ms.sig_len);
  if (ms.algo || ms.hash || ms.signer_len || ms.key_id_len || ms.__pad[0] || ms.__pad[1] || ms.__pad[2]) {
    *why = "signature descriptor fields must be zero for PKCS#7";
    return -EBADMSG;
  }
  if (len == 0 || len > rest) {
    *why = "signature length " + std::to_string(len) + " does not fit the file";
    return -EBADMSG;
  }
  *content = image.first(rest - len);
  *signature = image.subspan(rest - len, len);
  return 0;
}

ModuleLoader::ModuleLoader(Kernel &kernel, const std::string &cert_pem_file)
    : kernel_(kernel), trust_(std::make_unique<Trust>()) {
  BIO *b = BIO_new_file(cert_pem_file.c_str(), "r");
  if (b)
    trust_->cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!trust_->cert) {
    std::fprintf(stderr, "module loader: cannot read the certificate %s\n", cert_pem_file.c_str());
    std::abort();
  }
}

ModuleLoader::~ModuleLoader() {
  while (!modules_.empty()) {
    std::string ignored;
    unload(modules_.back()->name, &ignored);
  }
}

// The list holds unique_ptrs, so the returned pointer survives other loads and ends with the
// unload of this module.
const LoadedModule *ModuleLoader::find(std::string_view name) const {
  for (const auto &m : modules_)
    if (m->name == name)
      return m.get();
  return nullptr;
}

namespace {

// One load in progress; frees its memory unless committed.
struct Linker {
  Kernel &kernel;
  const kernel_elf::ElfFile &elf;
  // Prefix of the error texts; check_record replaces this default with the module's own name,
  // which is why it runs first.
  std::string name = "module";
  std::string notes;
  std::string error;
  std::vector<Placement> place;
  Region core, init;
  // Both vectors are indexed by ELF symbol number: the final address, and whether a relocation may
  // refer to the symbol at all.
  std::vector<u64> sym_value;
  std::vector<bool> sym_usable;
  std::vector<std::pair<std::string_view, u64>> versions;

  Linker(Kernel &k, const kernel_elf::ElfFile &e) : kernel(k), elf(e) {}
  ~Linker() {
    core.unmap();
    init.unmap();
  }

  // Stores the text and hands err back, so a step can record its failure and return in one
  // statement.
  int fail(int err, std::string text) {
    error = name + ": " + text;
    return err;
  }

  Region &region_of(const Placement &p) { return p.init ? init : core; }

  std::string_view section_text(const kernel_elf::Section &s) const {
    return {reinterpret_cast<const char *>(s.bytes.data()), s.bytes.size()};
  }

  // Walks the zero-separated "key=value" items of .modinfo and demands an exact version magic. If
  // the key occurs more than once, the last item counts.
  int check_modinfo() {
    const auto *s = elf.find(".modinfo");
    if (!s || s->hdr.sh_type != SHT_PROGBITS)
      return fail(-ENOEXEC, "no module information");
    std::string_view text = section_text(*s);
    std::string_view vermagic;
    bool found = false;
    while (!text.empty()) {
      size_t end = text.find('\0');
      std::string_view item = text.substr(0, end);
      if (item.starts_with("vermagic=")) {
        vermagic = item.substr(9);
        found = true;
      }
      text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    }
    if (!found)
      return fail(-ENOEXEC, "no version magic");
    if (vermagic != VERMAGIC_STRING)
      return fail(-ENOEXEC, "version magic '" + std::string(vermagic) + "' should be '" VERMAGIC_STRING "'");
    return 0;
  }

  int check_record(const std::vector<std::unique_ptr<LoadedModule>> &loaded) {
    const auto *s = elf.find(".gnu.linkonce.this_module");
    if (!s)
      return fail(-ENOEXEC, "no module record");
    // The section must be writable because load fills in the record in place, and exactly one
    // record long because it is then used as a struct module.
    if (s->hdr.sh_type != SHT_PROGBITS || s->hdr.sh_size != sizeof(module) ||
        (s->hdr.sh_flags & (SHF_ALLOC | SHF_WRITE | SHF_EXECINSTR)) != (SHF_ALLOC | SHF_WRITE))
      return fail(-ENOEXEC, "module record has the wrong size or flags");
    std::string_view field(reinterpret_cast<const char *>(s->bytes.data()) + offsetof(module, name),
                           MODULE_NAME_LEN);
    const size_t end = field.find('\0');
    if (end == std::string_view::npos || !valid_module_name(field.substr(0, end)))
      return fail(-ENOEXEC, "bad module name");
    name = std::string(field.substr(0, end));
    for (const auto &m : loaded)
      if (m->name == name)
        return fail(-EEXIST, "module is already loaded");
    return 0;
  }

  // Collects the (name, CRC) records of 64 bytes each, 8 for the CRC and 56 for the name, then
  // checks the layout version at once. The names are views into the section's bytes, not copies.
  int read_versions() {
    const auto *s = elf.find("__versions");
    if (!s || s->hdr.sh_type != SHT_PROGBITS)
      return fail(-ENOEXEC, "no symbol version table");
    if (s->bytes.size() % kVersionRecord != 0)
      return fail(-ENOEXEC, "symbol version table has a partial record");
    for (size_t off = 0; off < s->bytes.size(); off += kVersionRecord) {
      u64 crc;
      std::memcpy(&crc, s->bytes.data() + off, sizeof crc);
      std::string_view n(reinterpret_cast<const char *>(s->bytes.data()) + off + 8, MODULE_NAME_LEN);
      const size_t end = n.find('\0');
      if (end == std::string_view::npos || end == 0)
        return fail(-ENOEXEC, "bad symbol version record");
      versions.emplace_back(n.substr(0, end), crc);
    }
    const u32 layout = kernel_abi::module_layout_crc();
    const int err = check_version(kernel_abi::kModuleLayout, layout);
    // A layout mismatch is reported as -ENOEXEC, unlike the -EINVAL of a single symbol. fail adds
    // the "name: " prefix again, so the one already in error, two characters longer than the name,
    // is cut off first.
    return err ? fail(-ENOEXEC, error.substr(name.size() + 2)) : 0;
  }

  // The recorded value has 64 bits and is compared whole, so a set bit in its upper half is a
  // mismatch too. A symbol without a record is an error, not a pass.
  int check_version(std::string_view symbol, u32 crc) {
    for (const auto &[n, c] : versions) {
      if (n == symbol) {
        if (c == crc)
          return 0;
        return fail(-EINVAL, "disagrees about version of symbol " + std::string(symbol) + " (" + hex(c) +
                                 ", kernel " + hex(crc) + ")");
      }
    }
    return fail(-EINVAL, "no symbol version for " + std::string(symbol));
  }

  // First classifies the sections, then assigns offsets, and only then maps and copies, because
  // the region sizes are not known earlier. Afterwards each loaded section has its final address,
  // which symbols and relocations build on.
  int lay_out() {
    const auto &secs = elf.sections();
    place.assign(secs.size(), {});
    for (size_t i = 0; i < secs.size(); i++) {
      const auto &s = secs[i];
      // .modinfo and __versions are read from the file bytes and need no place in memory, even if
      // they are flagged for it.
      if (!(s.hdr.sh_flags & SHF_ALLOC) || s.name == ".modinfo" || s.name == "__versions")
        continue;
      if (s.hdr.sh_type != SHT_PROGBITS && s.hdr.sh_type != SHT_NOBITS && s.hdr.sh_type != SHT_NOTE)
        return fail(-ENOEXEC, "section " + std::string(s.name) + " of an unexpected type");
      const u64 a = s.hdr.sh_addralign ? s.hdr.sh_addralign : 1;
      // mmap guarantees page alignment only, so a larger request could not be met.
      if ((a & (a - 1)) || a > kPage)
        return fail(-ENOEXEC, "section " + std::string(s.name) + " has a bad alignment");
      const bool exec = s.hdr.sh_flags & SHF_EXECINSTR, write = s.hdr.sh_flags & SHF_WRITE;
      if (exec && write)
        return fail(-ENOEXEC, "section " + std::string(s.name) + " is writable code");
      // Bounding each size before it is added keeps the running offset below from overflowing.
      if (s.hdr.sh_size > kMaxModuleMemory)
        return fail(-ENOEXEC, "section " + std::string(s.name) + " is too large");
      place[i].loaded = true;
      place[i].init = s.name.starts_with(".init");
      place[i].group = exec ? kText : write ? kRw : kRo;
    }
    for (Region *r : {&core, &init}) {
      const bool is_init = r == &init;
      u64 off = 0;
      // Each group begins on a fresh page so that it can have its own protection. With 0x1234
      // bytes of code, 0x10 read-only and 0x20 writable, the groups start at 0, 0x2000 and 0x3000,
      // and the region takes 0x4000 bytes.
      for (int g = 0; g < kGroups; g++) {
        off = align_up(off, kPage);
        r->group_start[g] = off;
        for (size_t i = 0; i < secs.size(); i++) {
          Placement &p = place[i];
          if (!p.loaded || p.init != is_init || p.group != g)
            continue;
          // Eight at least, so records in the module are read aligned.
          off = align_up(off, std::max<u64>(secs[i].hdr.sh_addralign, 8));
          p.offset = off;
          off += secs[i].hdr.sh_size;
          if (off > kMaxModuleMemory)
            return fail(-ENOEXEC, "module is too large");
        }
        r->group_end[g] = off;
      }
      r->size = align_up(off, kPage);
    }
    if (!core.map() || !init.map())
      return fail(-ENOMEM, "cannot map module memory below 2 GiB");
    for (size_t i = 0; i < secs.size(); i++) {
      Placement &p = place[i];
      if (!p.loaded)
        continue;
      p.address = reinterpret_cast<u64>(region_of(p).base) + p.offset;
      // Sections without file data are not copied; the anonymous mapping is already zero there.
      if (secs[i].hdr.sh_type != SHT_NOBITS && !secs[i].bytes.empty())
        std::memcpy(reinterpret_cast<void *>(p.address), secs[i].bytes.data(), secs[i].bytes.size());
    }
    return 0;
  }

  // Gives each symbol an address: from the kernel's exports if undefined, as it stands if
  // absolute, otherwise section address plus offset. Number 0 is the reserved null symbol and
  // keeps the value 0.
  int resolve_symbols() {
    const auto &syms = elf.symbols();
    const auto &secs = elf.sections();
    sym_value.assign(syms.size(), 0);
    sym_usable.assign(syms.size(), true);
    for (size_t i = 1; i < syms.size(); i++) {
      const auto &sym = syms[i];
      const std::string_view n = elf.symbol_name(sym);
      if (sym.st_shndx == SHN_UNDEF) {
        const Export *e = n.empty() ? nullptr : kernel.find_export(n);
        if (!e) {
          // A weak symbol that nobody exports keeps the value 0 and needs no version record.
          if (ELF64_ST_BIND(sym.st_info) == STB_WEAK)
            continue;
          return fail(-ENOENT, "Unknown symbol " + (n.empty() ? "#" + std::to_string(i) : std::string(n)));
        }
        if (int err = check_version(n, e->crc))
          return err;
        sym_value[i] = e->address;
      } else if (sym.st_shndx == SHN_ABS) {
        sym_value[i] = sym.st_value;
      } else if (sym.st_shndx == SHN_COMMON) {
        return fail(-ENOEXEC, "common symbol " + std::string(n));
      } else if (sym.st_shndx >= secs.size()) {
        return fail(-ENOEXEC, "symbol " + std::string(n) + " in a section that does not exist");
      } else if (!place[sym.st_shndx].loaded) {
        // Not an error yet: such a symbol matters only if a relocation in loaded memory uses it,
        // and apply refuses that case.
        sym_usable[i] = false;
      } else {
        if (sym.st_value > secs[sym.st_shndx].hdr.sh_size)
          return fail(-ENOEXEC, "symbol " + std::string(n) + " lies outside its section");
        sym_value[i] = place[sym.st_shndx].address + sym.st_value;
      }
    }
    return 0;
  }

  // Needs the addresses of every symbol, so it runs after resolve_symbols. Tables for sections
  // that were not loaded are skipped, since there is no memory to patch.
  int relocate() {
    const auto &secs = elf.sections();
    for (const auto &rs : secs) {
      if (rs.hdr.sh_type != SHT_RELA)
        continue;
      const auto &target = secs[rs.hdr.sh_info];
      const Placement &tp = place[rs.hdr.sh_info];
      if (!tp.loaded)
        continue;
      if (target.hdr.sh_type == SHT_NOBITS)
        return fail(-ENOEXEC, "relocations in uninitialised section " + std::string(target.name));
      for (const Elf64_Rela &r : elf.relas(rs)) {
        if (int err = apply(r, target, tp))
          return err;
      }
    }
    return 0;
  }

  // Computes symbol plus addend, less the field's own address for the PC-relative types, and
  // stores the low width bytes. For a PC32 field at 0x40001001 with symbol 0x40002000 and addend
  // -4, it writes 0x40001ffc - 0x40001001 = 0xffb.
  int apply(const Elf64_Rela &r, const kernel_elf::Section &target, const Placement &tp) {
    const u64 si = ELF64_R_SYM(r.r_info);
    const u32 type = ELF64_R_TYPE(r.r_info);
    if (si >= sym_value.size())
      return fail(-ENOEXEC, "relocation with a bad symbol index");
    const std::string where = std::string(target.name) + "+" + hex(r.r_offset);
    if (!sym_usable[si])
      return fail(-ENOEXEC, "relocation at " + where + " against a section that is not loaded");
    u64 width;
    switch (type) {
      case R_X86_64_NONE: return 0;
      case R_X86_64_64:
      case R_X86_64_PC64: width = 8; break;
      case R_X86_64_32:
      case R_X86_64_32S:
      case R_X86_64_PC32:
      case R_X86_64_PLT32: width = 4; break;
      default: return fail(-ENOEXEC, "unknown relocation type " + std::to_string(type) + " at " + where);
    }
    // Two comparisons instead of a sum, so a huge r_offset cannot wrap around. An 8-byte field at
    // offset 12 of a 16-byte section fails, as only 4 bytes are left.
    if (r.r_offset > target.hdr.sh_size || width > target.hdr.sh_size - r.r_offset)
      return fail(-ENOEXEC, "relocation past the end of " + std::string(target.name));
    auto *loc = reinterpret_cast<u8 *>(tp.address + r.r_offset);
    u64 existing = 0;
    std::memcpy(&existing, loc, width);
    // The addend comes from the relocation entry alone, so a field that already holds something
    // would lose it; this also catches two relocations writing nonzero values to the same place.
    if (existing)
      return fail(-ENOEXEC, "relocation target at " + where + " is not zero");
    const u64 s = sym_value[si] + static_cast<u64>(r.r_addend);
    const u64 p = reinterpret_cast<u64>(loc);
    u64 v;
    switch (type) {
      case R_X86_64_64: v = s; break;
      case R_X86_64_PC64: v = s - p; break;
      // Zero-extended by the CPU, so the full unsigned range is allowed: 0x80000000 passes here
      // but fails for the sign-extended R_X86_64_32S below.
      case R_X86_64_32:
        if (s > UINT32_MAX)
          return fail(-ENOEXEC, "relocation out of range at " + where);
        v = s;
        break;
      case R_X86_64_32S:
        if (!fits_s32(static_cast<s64>(s)))
          return fail(-ENOEXEC, "relocation out of range at " + where);
        v = s;
        break;
      default:
        if (!fits_s32(static_cast<s64>(s - p)))
          return fail(-ENOEXEC, "relocation out of range at " + where);
        v = s - p;
        break;
    }
    std::memcpy(loc, &v, width);
    return 0;
  }

  bool in_text(u64 addr, bool allow_init) const {
    return core.in_group(addr, 1, kText) || (allow_init && init.in_group(addr, 1, kText));
  }

  // A loaded section holding [addr, addr + len), or null.
  const Placement *section_at(u64 addr, u64 len, size_t *index) const {
    const auto &secs = elf.sections();
    for (size_t i = 0; i < secs.size(); i++) {
      const Placement &p = place[i];
      if (p.loaded && addr >= p.address && addr - p.address <= secs[i].hdr.sh_size &&
          len <= secs[i].hdr.sh_size - (addr - p.address)) {
        if (index)
          *index = i;
        return &p;
      }
    }
    return nullptr;
  }

  // Redirects each listed call from its trampoline straight to the current target. It must follow
  // relocate, which fills both the site table and the call operands, and precede protect, which
  // makes the code read-only.
  int patch_static_calls() {
    const auto *s = elf.find(".static_call_sites");
    if (!s)
      return 0;
    const Placement &sp = place[elf.index_of(*s)];
    if (!sp.loaded || s->hdr.sh_size % sizeof(static_call_site) != 0)
      return fail(-ENOEXEC, "bad static call site table");
    for (u64 off = 0; off < s->hdr.sh_size; off += sizeof(static_call_site)) {
      const u64 entry = sp.address + off;
      static_call_site site;
      std::memcpy(&site, reinterpret_cast<void *>(entry), sizeof site);
      const u64 addr = entry + static_cast<s64>(site.addr);
      // The key offset counts from the key field itself, 4 bytes into the entry, not from the
      // start of the entry.
      const u64 key = entry + offsetof(static_call_site, key) + static_cast<s64>(site.key);
      const u64 target = kernel.static_call_target(key);
      if (!target)
        return fail(-EINVAL, "static call site " + hex(off) + " names no static call");
      size_t idx;
      // Five bytes is the length of the call instruction, opcode 0xe8 and a 32-bit displacement;
      // all of it must lie in one code section before it is read.
      const Placement *p = section_at(addr, 5, &idx);
      if (!p || p->group != kText)
        return fail(-EINVAL, "static call site " + hex(off) + " lies outside the module's code");
      auto *insn = reinterpret_cast<u8 *>(addr);
      s32 rel;
      std::memcpy(&rel, insn + 1, sizeof rel);
      if (insn[0] != 0xe8 || addr + 5 + static_cast<s64>(rel) != key)
        return fail(-EINVAL, "static call site " + hex(off) + " is not a call of its trampoline");
      // The displacement counts from the end of the instruction: a call at 0x1000 to 0x1800 stores
      // 0x1800 - 0x1005 = 0x7fb.
      const s64 nrel = static_cast<s64>(target - (addr + 5));
      if (!fits_s32(nrel))
        return fail(-ENOEXEC, "static call target out of range");
      rel = static_cast<s32>(nrel);
      std::memcpy(insn + 1, &rel, sizeof rel);
    }
    return 0;
  }

  // Checked copies of the parameter records (in the module's memory).
  std::vector<kernel_param *> params;
  // Address of the parameter table in module memory, or 0 if there is none; load copies it into
  // the record's kp.
  u64 param_base = 0;

  // Checks each record before anything follows its pointers, so it must run after relocation has
  // filled them in. The name has to end inside its own section, and the operations must be ones
  // the kernel knows.
  int read_params() {
    const auto *s = elf.find("__param");
    if (!s)
      return 0;
    const Placement &pp = place[elf.index_of(*s)];
    if (!pp.loaded || s->hdr.sh_type != SHT_PROGBITS || s->hdr.sh_size % sizeof(kernel_param) != 0)
      return fail(-ENOEXEC, "bad parameter table");
    param_base = pp.address;
    for (u64 off = 0; off < s->hdr.sh_size; off += sizeof(kernel_param)) {
      auto *kp = reinterpret_cast<kernel_param *>(pp.address + off);
      size_t idx;
      const u64 np = reinterpret_cast<u64>(kp->name);
      const Placement *ns = section_at(np, 1, &idx);
      if (!ns || !std::memchr(kp->name, 0, elf.sections()[idx].hdr.sh_size - (np - ns->address)))
        return fail(-ENOEXEC, "parameter " + std::to_string(params.size()) + " has a bad name");
      if (!kernel.is_param_ops(reinterpret_cast<u64>(kp->ops)))
        return fail(-ENOEXEC, std::string("parameter ") + kp->name + " has unknown operations");
      // Each parameter needs room for an int in a writable section, whatever its actual type.
      const Placement *as = section_at(reinterpret_cast<u64>(kp->arg), sizeof(int), nullptr);
      if (!as || as->group != kRw)
        return fail(-ENOEXEC, std::string("parameter ") + kp->name + " does not point at writable data");
      params.push_back(kp);
    }
    return 0;
  }

  // "name=value" words; unknown names are ignored with a note.
  int apply_args(std::string_view args) {
    // Words are split at whitespace with no quoting, so a value cannot contain a space.
    std::istringstream words{std::string(args)};
    for (std::string word; words >> word;) {
      const size_t eq = word.find('=');
      const std::string key = word.substr(0, eq);
      const kernel_param *kp = nullptr;
      for (const kernel_param *p : params)
        if (key == p->name)
          kp = p;
      if (!kp) {
        notes += name + ": unknown parameter '" + key + "' ignored\n";
        continue;
      }
      const std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
      // A word without '=' passes null, while "name=" passes an empty string, so the set operation
      // can tell the two apart. In "a=b=c" the value is "b=c", as only the first '=' splits.
      const int err = kp->ops->set(eq == std::string::npos ? nullptr : value.c_str(), kp);
      if (err)
        return fail(err, "'" + value + "' invalid for parameter '" + key + "'");
    }
    return 0;
  }
};

// After a module's exit (or failed init) nothing of the kernel proper may
// point into its memory any more.
void check_left_behind(Kernel &kernel, const std::string &name, const u8 *base, u64 size) {
  const u64 lo = reinterpret_cast<u64>(base), hi = lo + size;
  auto inside = [&](const void *p) { return reinterpret_cast<u64>(p) >= lo && reinterpret_cast<u64>(p) < hi; };
  NetCore &net = kernel.net();
  for (struct net *ns : net.nets())
    for (net_device *d : ns->devices)
      if (inside(d->netdev_ops) || inside(d->rtnl_link_ops))
        kernel.warn(name + ": device " + d->name + " left behind by the module");
  for (auto *ops : net.link_ops)
    if (inside(ops))
      kernel.warn(name + ": link kind left registered by the module");
  // Removes the module's link kinds even after the warning, because their memory is about to be
  // unmapped and a later walk over the list would read it.
  std::erase_if(net.link_ops, inside);
}

}  // namespace

int ModuleLoader::load(std::span<const uint8_t> image, std::string_view args, std::string *message,
                       const LoadOptions &options) {
  message->clear();
  std::span<const uint8_t> content, sig;
  std::string why;
  // The signature is checked before the ELF parser runs, and the parser gets only the content that
  // the signature covers.
  int err = split_module_signature(image, &content, &sig, &why);
  if (!err)
    err = trust_->verify(content, sig, &why);
  if (err) {
    *message = "module verification failed: " + why;
    return err;
  }
  kernel_elf::ElfFile elf;
  if (!elf.parse(content, &why)) {
    *message = "bad module file: " + why;
    return -ENOEXEC;
  }

  Linker l(kernel_, elf);
  auto step = [&](int e) {
    if (e)
      *message = l.error;
    return e;
  };
  // The order matters: the name is needed for messages, versions for symbol lookup, addresses for
  // symbols, and symbols for relocations. The first failure ends the chain, and the Linker's
  // destructor frees what was mapped.
  if ((err = step(l.check_record(modules_))) || (err = step(l.check_modinfo())) ||
      (err = step(l.read_versions())) || (err = step(l.lay_out())) ||
      (err = step(l.resolve_symbols())) || (err = step(l.relocate())))
    return err;

  const size_t rec_index = elf.index_of(*elf.find(".gnu.linkonce.this_module"));
  auto *rec = reinterpret_cast<module *>(l.place[rec_index].address);
  // The record's pointers are meaningful only after relocation. init may lie in either region, but
  // exit must be in core, since init memory is gone by the time exit is called.
  if ((rec->init && !l.in_text(reinterpret_cast<u64>(rec->init), true)) ||
      (rec->exit && !l.in_text(reinterpret_cast<u64>(rec->exit), false)))
    return step(l.fail(-ENOEXEC, "module record names an entry outside the module's code"));
  if ((err = step(l.patch_static_calls())) || (err = step(l.read_params())) || (err = step(l.apply_args(args))))
    return err;

  auto m = std::make_unique<LoadedModule>();
  m->name = l.name;
  m->args = std::string(args);
  m->record = rec;
  m->core = {l.core.base, l.core.size};
  m->init = {l.init.base, l.init.size};
  rec->state = MODULE_STATE_COMING;
  rec->kp = reinterpret_cast<const kernel_param *>(l.param_base);
  rec->num_kp = static_cast<u32>(l.params.size());
  rec->core_base = l.core.base;
  rec->core_size = l.core.size;
  rec->init_base = l.init.base;
  rec->init_size = l.init.size;
  // Points into the string owned by the LoadedModule. That object stays where it is when its
  // unique_ptr moves into the list, so the pointer remains good until unload.
  rec->args = m->args.c_str();
  rec->sig_ok = 1;
  const auto &secs = elf.sections();
  for (size_t i = 0; i < secs.size(); i++)
    if (l.place[i].loaded)
      m->sections_.emplace(std::string(secs[i].name), LoadedModule::Place{l.place[i].address, l.place[i].init});
  const auto &syms = elf.symbols();
  for (size_t i = 1; i < syms.size(); i++) {
    const auto &sym = syms[i];
    const auto n = elf.symbol_name(sym);
    if (!n.empty() && sym.st_shndx != SHN_UNDEF && sym.st_shndx < secs.size() && l.place[sym.st_shndx].loaded)
      m->symbols_.emplace(std::string(n), LoadedModule::Place{l.sym_value[i], l.place[sym.st_shndx].init});
  }
  // The last write to code and read-only data is behind us. The record sits in the writable group,
  // so its state can still be updated.
  if (!l.core.protect() || !l.init.protect())
    return step(l.fail(-ENOMEM, "cannot protect module memory"));
  // The hook sees a linked and protected module in state COMING that is not in the list yet, so
  // find does not return it.
  if (options.before_init)
    options.before_init(*m);
  // Ends a trial load: the result is 0, but the module is not listed, and both regions are
  // unmapped on return.
  if (!options.run_init) {
    *message = l.notes;
    return 0;
  }

  Kernel::require_cpu("init_module");
  // A module without an init routine counts as having succeeded with 0.
  const int ret = rec->init ? rec->init() : 0;
  if (ret < 0) {
    rec->state = MODULE_STATE_GOING;
    check_left_behind(kernel_, l.name, l.core.base, l.core.size);
    *message = l.notes + l.name + ": init_module failed: " + std::to_string(ret);
    return ret;
  }
  if (ret > 0)
    l.notes += l.name + ": init_module returned " + std::to_string(ret) + ", taken as 0\n";
  // Init memory goes once init has returned. Clearing m->init makes symbol and section answer 0
  // for names that lived there, and the record drops its pointer too.
  l.init.unmap();
  m->init = {};
  rec->init_base = nullptr;
  rec->init_size = 0;
  rec->state = MODULE_STATE_LIVE;
  // Passes ownership on: with a null base the Linker's destructor leaves the core region mapped,
  // and unload releases it later through m.core.
  l.core.base = nullptr;  // now the module's
  modules_.push_back(std::move(m));
  *message = l.notes;
  return 0;
}

int ModuleLoader::unload(std::string_view name, std::string *message) {
  auto it = std::find_if(modules_.begin(), modules_.end(), [&](const auto &m) { return m->name == name; });
  if (it == modules_.end()) {
    *message = std::string(name) + ": not loaded";
    return -ENOENT;
  }
  LoadedModule &m = **it;
  // Without an exit routine the module cannot undo what its init set up, so it stays loaded and
  // the caller gets -EBUSY.
  if (!m.record->exit) {
    *message = m.name + ": no cleanup routine, cannot unload";
    return -EBUSY;
  }
  Kernel::require_cpu("cleanup_module");
  // The record and the exit code both live in core memory, so every use of them has to come before
  // the munmap below.
  m.record->state = MODULE_STATE_GOING;
  m.record->exit();

  // Runs after exit, which has had its chance to unregister everything, and before the name is
  // destroyed along with the list entry.
  check_left_behind(kernel_, m.name, m.core.base, m.core.size);
  munmap(m.core.base, m.core.size);
  modules_.erase(it);
  message->clear();
  return 0;
}

}  // namespace kernel
