// Test support for the module and its loader (host code, tests only).
#include "kernel_test_support.h"

#include <fstream>
#include <iterator>
#include <memory>

#include "module_sign.h"

namespace kernel_test {

// Supplies the loader tests with module images and with file offsets for altering them. The signed
// module is read once, its signature is split off once, and tests edit copies that resign() signs
// again. ElfEditor parses its copy on construction and turns section, symbol and relocation names
// into offsets into bytes(). Failed lookups are recorded with ADD_FAILURE, which does not end the
// test, so the code goes on with a fallback value; an unreadable file, for instance, gives an
// empty vector.
std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  if (!f)
    ADD_FAILURE() << "cannot read " << path;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

const std::vector<uint8_t> &signed_module() {
  static const std::vector<uint8_t> image = read_file(DUMMY_MODULE_FILE);
  return image;
}

const std::vector<uint8_t> &unsigned_module() {
  static const std::vector<uint8_t> elf = [] {
    std::span<const uint8_t> content, sig;
    std::string why;
    if (kernel::split_module_signature(signed_module(), &content, &sig, &why) != 0)
      ADD_FAILURE() << why;
    // The content is only a view of the signed image, so it is copied into a vector of its own.
    return std::vector<uint8_t>(content.begin(), content.end());
  }();
  return elf;
}

// Works on a by-value copy, so the caller's image stays unsigned. The signer is loaded on the
// first call and then reused.
std::vector<uint8_t> resign(std::vector<uint8_t> elf) {
  static const std::unique_ptr<module_sign::Signer> signer = [] {
    std::string why;
    auto s = module_sign::Signer::load(DUMMY_SIGNING_KEY_FILE, DUMMY_SIGNING_CERT_FILE, &why);
    if (!s)
      ADD_FAILURE() << why;
    return s;
  }();
  std::string why;
  if (!signer->append_signature(elf, &why))
    ADD_FAILURE() << why;
  return elf;
}

ElfEditor::ElfEditor(std::vector<uint8_t> elf) : bytes_(std::move(elf)) {
  std::string why;
  // Parses the member, since the parameter has been moved from. Later edits to bytes_ do not
  // repeat the parse.
  if (!elf_.parse(bytes_, &why))
    ADD_FAILURE() << why;
}

const kernel_elf::Section &ElfEditor::section(std::string_view name) const {
  const auto *s = elf_.find(name);
  if (!s) {
    ADD_FAILURE() << "no section " << name;
    // Any valid section will do to keep the reference usable; the test has already been marked as
    // failed.
    return elf_.sections().front();
  }
  return *s;
}

size_t ElfEditor::shdr_offset(std::string_view name) const {
  // Headers are 64 bytes each, so the section with index 3 has its header at e_shoff + 192.
  return elf_.header().e_shoff + elf_.index_of(section(name)) * sizeof(Elf64_Shdr);
}

size_t ElfEditor::file_offset(std::string_view name, uint64_t offset) const {
  return section(name).hdr.sh_offset + offset;
}

size_t ElfEditor::symbol_index(std::string_view symbol) const {
  const auto &syms = elf_.symbols();
  for (size_t i = 0; i < syms.size(); i++)
    if (elf_.symbol_name(syms[i]) == symbol)
      return i;
  ADD_FAILURE() << "no symbol " << symbol;
  return 0;
}

size_t ElfEditor::section_symbol_index(std::string_view name) const {
  const size_t shndx = elf_.index_of(section(name));
  const auto &syms = elf_.symbols();
  // Section symbols are matched by type and section index, because they normally have no name of
  // their own.
  for (size_t i = 0; i < syms.size(); i++)
    if (ELF64_ST_TYPE(syms[i].st_info) == STT_SECTION && syms[i].st_shndx == shndx)
      return i;
  ADD_FAILURE() << "no section symbol for " << name;
  return 0;
}

size_t ElfEditor::symbol_offset(std::string_view symbol) const {
  return elf_.sections()[elf_.symtab_index()].hdr.sh_offset + symbol_index(symbol) * sizeof(Elf64_Sym);
}

size_t ElfEditor::symbol_name_offset(std::string_view symbol) const {
  const auto &symtab = elf_.sections()[elf_.symtab_index()].hdr;
  // The symbol table's sh_link gives the index of its string table, and st_name is an offset into
  // that. Editing the string renames every symbol that shares it.
  return elf_.sections()[symtab.sh_link].hdr.sh_offset + elf_.symbols()[symbol_index(symbol)].st_name;
}

size_t ElfEditor::rela_offset(std::string_view rela_section, uint64_t offset) const {
  const auto &s = section(rela_section);
  const auto relas = elf_.relas(s);
  for (size_t i = 0; i < relas.size(); i++)
    if (relas[i].r_offset == offset)
      return s.hdr.sh_offset + i * sizeof(Elf64_Rela);
  ADD_FAILURE() << "no relocation at " << offset << " in " << rela_section;
  return 0;
}

size_t ElfEditor::version_offset(std::string_view symbol) const {
  const auto &s = section("__versions");
  // A record is an 8-byte CRC followed by the name, hence the + 8. The bound leaves out a partial
  // record at the end.
  for (size_t off = 0; off + sizeof(modversion_info) <= s.bytes.size(); off += sizeof(modversion_info))
    if (symbol == reinterpret_cast<const char *>(s.bytes.data() + off + 8))
      return s.hdr.sh_offset + off;
  ADD_FAILURE() << "no version record for " << symbol;
  return 0;
}

size_t ElfEditor::find_text(std::string_view name, std::string_view text) const {
  const auto &s = section(name);
  std::string_view body(reinterpret_cast<const char *>(s.bytes.data()), s.bytes.size());
  // Searches raw bytes across string terminators, so a match may also lie inside a longer string.
  const size_t at = body.find(text);
  if (at == std::string_view::npos)
    ADD_FAILURE() << "no '" << text << "' in " << name;
  return s.hdr.sh_offset + at;
}

// Runs before the fixture's members are destroyed, so warnings raised by their destructors are not
// seen. A test that provokes a warning on purpose cannot use this fixture.
void KernelTest::TearDown() {
  for (const auto &w : k.warnings())
    ADD_FAILURE() << "kernel warning: " << w;
}

int KernelTest::load(std::string_view args, const std::vector<uint8_t> &image) {
  return loader.load(image, args, &message);
}

}  // namespace kernel_test
