// Host-side reading of a kernel proper's --emit-relocs link: payload-format
// checks, the layout values the image build compiles in, and the three
// relocation lists the decompressor applies for a virtual shift.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace reloc_table {

// The physical address the kernel proper is linked for and the 32-bit view of
// its virtual start of text: a table entry E names the field at
// output + E + 0x7f000000.
inline constexpr uint64_t kernel_load_base = 0x1000000;
inline constexpr uint32_t entry_of_load_base = 0x81000000;
inline constexpr uint64_t segment_alignment = 0x200000;

struct Layout {
  uint64_t kernel_mem_size = 0;     // from the 16 MiB base to the end of the highest segment
  uint64_t reloc_field_window = 0;  // from the 16 MiB base to the start of .bss
  uint64_t entry = 0;               // e_entry, physical
};

struct Table {
  std::vector<uint32_t> reloc64;    // 64-bit fields, grow by the shift
  std::vector<uint32_t> inverse32;  // 32-bit fields, shrink by the shift
  std::vector<uint32_t> reloc32;    // 32-bit fields, grow by the shift
};

struct Symbol {
  std::string name;
  uint64_t value = 0;
  uint16_t shndx = 0;
};

// A parsed ELF64 x86-64 executable; holds its own copy of the file.
class KernelElf {
 public:
  // Checks the headers and that every table lies inside the file.
  [[nodiscard]] bool parse(std::vector<uint8_t> bytes, std::string *error);

  // The payload format's demands on LOAD segments and the entry point.
  [[nodiscard]] bool check_payload_rules(std::string *error) const;
  [[nodiscard]] bool layout(Layout *out, std::string *error) const;
  [[nodiscard]] bool build_table(Table *out, std::string *error) const;

  // For tests and diagnostics: the symbol table.
  [[nodiscard]] std::vector<Symbol> symbols() const;

 private:
  struct Section {
    std::string name;
    uint32_t type, link, info;
    uint64_t flags, addr, offset, size, entsize;
  };
  struct Segment {
    uint32_t type;
    uint64_t offset, vaddr, paddr, filesz, memsz, align;
  };
  enum class Motion { fixed, moves };

  const Segment *segment_of_section(const Section &s) const;
  bool symbol_motion(uint32_t symtab, uint32_t index, Motion *out, std::string *error) const;
  bool address_moves(uint64_t vaddr) const;

  std::vector<uint8_t> bytes_;
  uint64_t entry_ = 0;
  std::vector<Section> sections_;
  std::vector<Segment> loads_;
  uint64_t moving_offset_ = 0;  // p_vaddr - p_paddr of the segment holding the entry
};

// File order: 0, 64-bit entries, 0, inverse entries, 0, 32-bit entries; the
// decompressor reads it backwards from its end.
std::vector<uint8_t> serialize(const Table &table);

}  // namespace reloc_table
