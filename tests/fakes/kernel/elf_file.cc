// Bounds-checked ELF64 reader (host code).
#include "elf_file.h"

#include <cstring>

namespace kernel_elf {

namespace {

// Tests off first so that total - off cannot wrap, and avoids off + size, which could overflow for
// a hostile header. With total 100, off 90 and size 10 fit, while size 11 does not.
bool fits(uint64_t off, uint64_t size, uint64_t total) { return off <= total && size <= total - off; }

// Returns false so that a check can report and leave in one statement. A null why drops the text.
bool fail(std::string *why, std::string text) {
  if (why)
    *why = std::move(text);
  return false;
}

// A NUL-terminated name at offset off of a string table, or nothing.
bool name_at(std::string_view table, uint64_t off, std::string_view *out) {
  if (off >= table.size())
    return false;
  // The terminator must lie inside the table, so a last name that runs to the table's end without
  // a NUL is refused.
  size_t end = table.find('\0', off);
  if (end == std::string_view::npos)
    return false;
  *out = table.substr(off, end - off);
  return true;
}

}  // namespace

// Each step relies on the ones before it: the header bounds the section table, the sections bound
// the string tables, and those bound the names. Section bytes and names are views into file, not
// copies, so the caller's buffer must outlive this object. After a failure the members may be
// partly filled and should not be used.
bool ElfFile::parse(std::span<const uint8_t> file, std::string *why) {
  sections_.clear();
  symbols_.clear();
  if (file.size() < sizeof(Elf64_Ehdr))
    return fail(why, "file too short for an ELF header");
  std::memcpy(&ehdr_, file.data(), sizeof ehdr_);
  const auto &e = ehdr_;
  if (std::memcmp(e.e_ident, ELFMAG, SELFMAG) != 0)
    return fail(why, "not an ELF file");
  if (e.e_ident[EI_CLASS] != ELFCLASS64 || e.e_ident[EI_DATA] != ELFDATA2LSB ||
      e.e_ident[EI_VERSION] != EV_CURRENT || e.e_version != EV_CURRENT)
    return fail(why, "not a little-endian ELF64 file");
  if (e.e_type != ET_REL)
    return fail(why, "not a relocatable object");
  if (e.e_machine != EM_X86_64)
    return fail(why, "not an x86-64 object");
  if (e.e_shentsize != sizeof(Elf64_Shdr) || e.e_shnum == 0)
    return fail(why, "bad section header table");
  // The count is widened to 64 bits before multiplying. Passing this check is what keeps the
  // copies in the loop below inside the file.
  if (!fits(e.e_shoff, uint64_t{e.e_shnum} * sizeof(Elf64_Shdr), file.size()))
    return fail(why, "section header table past the end of the file");
  if (e.e_shstrndx >= e.e_shnum)
    return fail(why, "bad section name table index");

  sections_.resize(e.e_shnum);
  for (size_t i = 0; i < e.e_shnum; i++) {
    auto &s = sections_[i];
    std::memcpy(&s.hdr, file.data() + e.e_shoff + i * sizeof(Elf64_Shdr), sizeof s.hdr);
    // SHT_NOBITS sections occupy no file space, so their offset and size are not checked against
    // it and their bytes stay empty.
    if (s.hdr.sh_type != SHT_NOBITS && s.hdr.sh_type != SHT_NULL) {
      if (!fits(s.hdr.sh_offset, s.hdr.sh_size, file.size()))
        return fail(why, "section " + std::to_string(i) + " past the end of the file");
      s.bytes = file.subspan(s.hdr.sh_offset, s.hdr.sh_size);
    }
  }
  const auto &shstr = sections_[e.e_shstrndx];
  if (shstr.hdr.sh_type != SHT_STRTAB)
    return fail(why, "section name table is not a string table");
  std::string_view names(reinterpret_cast<const char *>(shstr.bytes.data()), shstr.bytes.size());
  for (size_t i = 0; i < sections_.size(); i++)
    if (!name_at(names, sections_[i].hdr.sh_name, &sections_[i].name))
      return fail(why, "bad name of section " + std::to_string(i));

  // Index 0 doubles as "none found", since ELF reserves section 0 as the null entry.
  symtab_ = 0;
  for (size_t i = 0; i < sections_.size(); i++) {
    if (sections_[i].hdr.sh_type == SHT_SYMTAB) {
      if (symtab_)
        return fail(why, "more than one symbol table");
      symtab_ = i;
    }
  }
  if (!symtab_)
    return fail(why, "no symbol table");
  const auto &st = sections_[symtab_].hdr;
  // An exact multiple of the entry size lets the table be copied whole: 72 bytes give three
  // 24-byte symbols.
  if (st.sh_entsize != sizeof(Elf64_Sym) || st.sh_size % sizeof(Elf64_Sym) != 0 || st.sh_size == 0)
    return fail(why, "bad symbol table entries");
  if (st.sh_link >= sections_.size() || sections_[st.sh_link].hdr.sh_type != SHT_STRTAB)
    return fail(why, "bad symbol string table");
  const auto &strs = sections_[st.sh_link].bytes;
  strtab_ = std::string_view(reinterpret_cast<const char *>(strs.data()), strs.size());
  symbols_.resize(st.sh_size / sizeof(Elf64_Sym));
  std::memcpy(symbols_.data(), sections_[symtab_].bytes.data(), st.sh_size);
  for (size_t i = 0; i < symbols_.size(); i++) {
    std::string_view n;
    // st_name 0 means the symbol has no name, so it is accepted without a lookup.
    if (symbols_[i].st_name != 0 && !name_at(strtab_, symbols_[i].st_name, &n))
      return fail(why, "bad name of symbol " + std::to_string(i));
  }

  // Runs last because it compares links with symtab_. Relocations must use the one symbol table
  // and name an existing target section.
  for (size_t i = 0; i < sections_.size(); i++) {
    const auto &h = sections_[i].hdr;
    if (h.sh_type == SHT_REL)
      return fail(why, "REL relocations in section " + std::string(sections_[i].name));
    if (h.sh_type != SHT_RELA)
      continue;
    if (h.sh_entsize != sizeof(Elf64_Rela) || h.sh_size % sizeof(Elf64_Rela) != 0)
      return fail(why, "bad relocation entries in " + std::string(sections_[i].name));
    if (h.sh_link != symtab_ || h.sh_info == 0 || h.sh_info >= sections_.size())
      return fail(why, "bad links of " + std::string(sections_[i].name));
  }
  return true;
}

const Section *ElfFile::find(std::string_view name) const {
  for (const auto &s : sections_)
    if (s.name == name)
      return &s;
  return nullptr;
}

std::string_view ElfFile::symbol_name(const Elf64_Sym &sym) const {
  std::string_view n;
  if (sym.st_name == 0 || !name_at(strtab_, sym.st_name, &n))
    return {};
  return n;
}

// Copies the entries because the section's bytes may not be aligned for Elf64_Rela. A section
// without bytes gives an empty vector, and a trailing partial entry would be dropped by the
// division.
std::vector<Elf64_Rela> ElfFile::relas(const Section &s) const {
  std::vector<Elf64_Rela> out(s.bytes.size() / sizeof(Elf64_Rela));
  if (!out.empty())
    std::memcpy(out.data(), s.bytes.data(), out.size() * sizeof(Elf64_Rela));
  return out;
}

}  // namespace kernel_elf
