// Bounds-checked reading of an ELF64 relocatable object for x86-64: header,
// section table, names, symbols and RELA entries, copied out so that no
// record is read misaligned or past the end. Host code shared by the module
// tooling and the harness's module loader.
#pragma once

#include <elf.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kernel_elf {

struct Section {
  Elf64_Shdr hdr;
  std::string_view name;
  std::span<const uint8_t> bytes;  // empty for SHT_NOBITS
};

class ElfFile {
 public:
  // Checks everything the accessors rely on; false with a reason otherwise.
  bool parse(std::span<const uint8_t> file, std::string *why);

  const Elf64_Ehdr &header() const { return ehdr_; }
  const std::vector<Section> &sections() const { return sections_; }
  const Section *find(std::string_view name) const;
  size_t index_of(const Section &s) const { return &s - sections_.data(); }

  size_t symtab_index() const { return symtab_; }
  const std::vector<Elf64_Sym> &symbols() const { return symbols_; }
  std::string_view symbol_name(const Elf64_Sym &sym) const;

  // Entries of a SHT_RELA section (checked by parse).
  std::vector<Elf64_Rela> relas(const Section &s) const;

 private:
  Elf64_Ehdr ehdr_{};
  std::vector<Section> sections_;
  std::vector<Elf64_Sym> symbols_;
  std::string_view strtab_;
  size_t symtab_ = 0;
};

}  // namespace kernel_elf
