// Reads a kernel proper linked with --emit-relocs (hosted build tool) and
// derives the payload layout values and the relocation table from it.
#include "kernel_relocs.h"

#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace reloc_table {
namespace {

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Comparing the bytes left after offset, rather than offset + sizeof(T), keeps a huge offset from
// wrapping past the check. memcpy lets the record start at any alignment.
template <typename T>
bool read_at(const std::vector<uint8_t> &bytes, uint64_t offset, T *out) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  std::memcpy(out, bytes.data() + offset, sizeof(T));
  return true;
}

// Returns false in every case, so callers can store the message and leave in one statement. A null
// error drops the message.
bool fail(std::string *error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

const char *type_name(uint32_t type) {
  switch (type) {
    case R_X86_64_64: return "R_X86_64_64";
    case R_X86_64_PC32: return "R_X86_64_PC32";
    case R_X86_64_32: return "R_X86_64_32";
    case R_X86_64_32S: return "R_X86_64_32S";
    case R_X86_64_GOT32: return "R_X86_64_GOT32";
    case R_X86_64_PLT32: return "R_X86_64_PLT32";
    case R_X86_64_COPY: return "R_X86_64_COPY";
    case R_X86_64_GLOB_DAT: return "R_X86_64_GLOB_DAT";
    case R_X86_64_JUMP_SLOT: return "R_X86_64_JUMP_SLOT";
    case R_X86_64_RELATIVE: return "R_X86_64_RELATIVE";
    case R_X86_64_GOTPCREL: return "R_X86_64_GOTPCREL";
    case R_X86_64_16: return "R_X86_64_16";
    case R_X86_64_PC16: return "R_X86_64_PC16";
    case R_X86_64_8: return "R_X86_64_8";
    case R_X86_64_PC8: return "R_X86_64_PC8";
    case R_X86_64_DTPMOD64: return "R_X86_64_DTPMOD64";
    case R_X86_64_DTPOFF64: return "R_X86_64_DTPOFF64";
    case R_X86_64_TPOFF64: return "R_X86_64_TPOFF64";
    case R_X86_64_TLSGD: return "R_X86_64_TLSGD";
    case R_X86_64_TLSLD: return "R_X86_64_TLSLD";
    case R_X86_64_DTPOFF32: return "R_X86_64_DTPOFF32";
    case R_X86_64_GOTTPOFF: return "R_X86_64_GOTTPOFF";
    case R_X86_64_TPOFF32: return "R_X86_64_TPOFF32";
    case R_X86_64_PC64: return "R_X86_64_PC64";
    case R_X86_64_GOTOFF64: return "R_X86_64_GOTOFF64";
    case R_X86_64_GOTPC32: return "R_X86_64_GOTPC32";
    case R_X86_64_GOT64: return "R_X86_64_GOT64";
    case R_X86_64_GOTPCREL64: return "R_X86_64_GOTPCREL64";
    case R_X86_64_GOTPC64: return "R_X86_64_GOTPC64";
    case R_X86_64_GOTPLT64: return "R_X86_64_GOTPLT64";
    case R_X86_64_PLTOFF64: return "R_X86_64_PLTOFF64";
    case R_X86_64_GOTPC32_TLSDESC: return "R_X86_64_GOTPC32_TLSDESC";
    case R_X86_64_TLSDESC_CALL: return "R_X86_64_TLSDESC_CALL";
    case R_X86_64_TLSDESC: return "R_X86_64_TLSDESC";
    case R_X86_64_IRELATIVE: return "R_X86_64_IRELATIVE";
    case R_X86_64_GOTPCRELX: return "R_X86_64_GOTPCRELX";
    case R_X86_64_REX_GOTPCRELX: return "R_X86_64_REX_GOTPCRELX";
    default: return "unknown type";
  }
}

}  // namespace

// Takes over the file bytes and keeps them, since sections, segments and symbols are stored as
// offsets into them. Old sections and segments are dropped first, so one object can parse several
// files. A failed parse can leave the object partly filled; use the other methods after a
// successful one. Segment rules are not judged here but in check_payload_rules.
bool KernelElf::parse(std::vector<uint8_t> bytes, std::string *error) {
  bytes_ = std::move(bytes);
  sections_.clear();
  loads_.clear();
  Elf64_Ehdr eh;
  if (!read_at(bytes_, 0, &eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0)
    return fail(error, "not an ELF file");
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB)
    return fail(error, "not a little-endian ELF64 file");
  if (eh.e_machine != EM_X86_64) return fail(error, "not an x86-64 ELF file");
  if (eh.e_type != ET_EXEC) return fail(error, "not an executable (ET_EXEC) ELF file");
  if (eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0)
    return fail(error, "no usable program header table");
  if (eh.e_shnum != 0 && eh.e_shentsize != sizeof(Elf64_Shdr))
    return fail(error, "unexpected section header size");
  entry_ = eh.e_entry;

  for (unsigned i = 0; i < eh.e_phnum; i++) {
    Elf64_Phdr ph;
    if (!read_at(bytes_, eh.e_phoff + uint64_t{i} * sizeof ph, &ph))
      return fail(error, "program header table runs past the end of the file");
    if (ph.p_type != PT_LOAD) continue;
    loads_.push_back({ph.p_type, ph.p_offset, ph.p_vaddr, ph.p_paddr, ph.p_filesz, ph.p_memsz, ph.p_align});
  }
  if (loads_.empty()) return fail(error, "no LOAD segment");
  // The kernel's own mapping is that of the segment holding its entry.
  moving_offset_ = loads_[0].vaddr - loads_[0].paddr;
  // e_entry is compared with physical addresses. A segment at virtual 0xffffffff81000000 and
  // physical 0x1000000 gives the offset 0xffffffff80000000. If no segment holds the entry, the
  // first segment's offset stays and check_payload_rules refuses the file later.
  for (const Segment &s : loads_)
    if (entry_ >= s.paddr && entry_ - s.paddr < s.memsz) {
      moving_offset_ = s.vaddr - s.paddr;
      break;
    }

  // All headers are read before any is interpreted, because the section that holds the names can
  // stand anywhere in the table.
  std::vector<Elf64_Shdr> raw(eh.e_shnum);
  for (unsigned i = 0; i < eh.e_shnum; i++)
    if (!read_at(bytes_, eh.e_shoff + uint64_t{i} * sizeof(Elf64_Shdr), &raw[i]))
      return fail(error, "section header table runs past the end of the file");
  const Elf64_Shdr *names = eh.e_shstrndx < raw.size() ? &raw[eh.e_shstrndx] : nullptr;
  for (const Elf64_Shdr &sh : raw) {
    // NOBITS sections occupy no file bytes, so their offset and size are not held against the
    // file's length.
    if (sh.sh_type != SHT_NOBITS && sh.sh_type != SHT_NULL &&
        (sh.sh_offset > bytes_.size() || bytes_.size() - sh.sh_offset < sh.sh_size))
      return fail(error, "a section runs past the end of the file");
    std::string name;
    if (names && sh.sh_name < names->sh_size && names->sh_offset + sh.sh_name < bytes_.size()) {
      const char *p = reinterpret_cast<const char *>(bytes_.data() + names->sh_offset + sh.sh_name);
      // The length is bounded by the end of the file in case the name has no terminator. A section
      // whose name cannot be found keeps an empty one and is still recorded, so that section
      // indices stay true.
      name.assign(p, strnlen(p, bytes_.size() - (names->sh_offset + sh.sh_name)));
    }
    sections_.push_back({name, sh.sh_type, sh.sh_link, sh.sh_info, sh.sh_flags, sh.sh_addr,
                         sh.sh_offset, sh.sh_size, sh.sh_entsize});
  }
  return true;
}

// Checks what a payload must satisfy to be unpacked by moving segments within the buffer that
// holds the file. layout calls this first, and build_table goes through layout, so both can
// subtract kernel_load_base from a segment's address without wrapping.
bool KernelElf::check_payload_rules(std::string *error) const {
  for (size_t i = 0; i < loads_.size(); i++) {
    const Segment &s = loads_[i];
    std::string where = "LOAD segment " + std::to_string(i) + ": ";
    // Zero needs its own test, since 0 is a multiple of everything and would pass the second one.
    if (s.align == 0 || s.align % segment_alignment != 0)
      return fail(error, where + "p_align " + hex(s.align) + " is not a multiple of 2 MiB");
    if (s.paddr < kernel_load_base)
      return fail(error, where + "p_paddr " + hex(s.paddr) + " lies below 16 MiB");
    if (s.filesz != s.memsz)
      return fail(error, where + "p_filesz " + hex(s.filesz) + " differs from p_memsz " + hex(s.memsz) +
                             " (zero-filled areas must be stored in the file)");
    if (s.offset > bytes_.size() || bytes_.size() - s.offset < s.filesz)
      return fail(error, where + "file bytes run past the end of the file");
    uint64_t dest = s.paddr - kernel_load_base;
    // A segment may move down or stay, not up: a forward copy then reads its own bytes before
    // overwriting them. Physical 0x1200000 has destination 0x200000 and needs a file offset of at
    // least that.
    if (dest > s.offset)
      return fail(error, where + "destination " + hex(dest) + " lies above its file offset " + hex(s.offset));
    for (size_t j = i + 1; j < loads_.size(); j++) {
      const Segment &later = loads_[j];
      // Half-open ranges, so touching ends are allowed. Segments placed in table order must not
      // cover file bytes still waiting to be copied; earlier segments have been placed by then and
      // need no check. Empty segments cannot collide.
      if (s.filesz && later.filesz && dest < later.offset + later.filesz && later.offset < dest + s.filesz)
        return fail(error, where + "destination [" + hex(dest) + ", " + hex(dest + s.filesz) +
                               ") overlaps the file bytes of LOAD segment " + std::to_string(j));
    }
  }
  bool entry_inside = false;
  for (const Segment &s : loads_)
    entry_inside |= entry_ >= s.paddr && entry_ - s.paddr < s.memsz;
  if (!entry_inside)
    return fail(error, "e_entry " + hex(entry_) + " is not a physical address inside a LOAD segment");
  return true;
}

// Sizes are measured from kernel_load_base, not from the lowest segment. The relocation window
// normally reaches to the end of the stored bytes, but a .bss section shortens it to its own
// start, so build_table refuses fields that need adjusting in or beyond .bss.
bool KernelElf::layout(Layout *out, std::string *error) const {
  if (!check_payload_rules(error)) return false;
  uint64_t end = 0, file_end = 0;
  for (const Segment &s : loads_) {
    end = std::max(end, s.paddr + s.memsz);
    file_end = std::max(file_end, s.paddr + s.filesz);
  }
  out->kernel_mem_size = end - kernel_load_base;
  out->reloc_field_window = file_end - kernel_load_base;
  for (const Section &sec : sections_) {
    if (sec.name != ".bss") continue;
    const Segment *seg = segment_of_section(sec);
    if (!seg) return fail(error, ".bss lies outside every LOAD segment");
    // Turns the section's virtual address into an offset from the load base through its segment:
    // .bss 0x400000 into a segment at physical 0x1000000 gives a window of 0x400000.
    out->reloc_field_window = seg->paddr + (sec.addr - seg->vaddr) - kernel_load_base;
  }
  out->entry = entry_;
  return true;
}

const KernelElf::Segment *KernelElf::segment_of_section(const Section &s) const {
  if (!(s.flags & SHF_ALLOC)) return nullptr;
  // The size is compared with the room left after the section's start, which avoids overflow in
  // addr + size. The <= admits an empty section placed exactly at a segment's end.
  for (const Segment &seg : loads_)
    if (s.addr >= seg.vaddr && s.addr - seg.vaddr <= seg.memsz && s.size <= seg.memsz - (s.addr - seg.vaddr))
      return &seg;
  return nullptr;
}

// An address within the span of the segments that share the kernel's own
// virtual-to-physical offset moves with the kernel; zero-based areas and
// absolute values outside the image do not.
bool KernelElf::address_moves(uint64_t vaddr) const {
  // Starting values for an empty range: if no segment widens it, the final test fails for each
  // address.
  uint64_t lo = UINT64_MAX, hi = 0;
  for (const Segment &seg : loads_) {
    if (seg.vaddr - seg.paddr == moving_offset_) {
      lo = std::min(lo, seg.vaddr);
      // The end is included, here and in the return, so that a symbol marking the first byte after
      // the image still moves. Gaps between moving segments count as inside too.
      hi = std::max(hi, seg.vaddr + seg.memsz);
    } else if (vaddr >= seg.vaddr && vaddr - seg.vaddr <= seg.memsz) {
      return false;
    }
  }
  return vaddr >= lo && vaddr <= hi;
}

// Decides whether a symbol's address shifts with the kernel. Absolute symbols and those outside
// their section's range are judged by value, the rest by the segment of their section. False means
// the symbol could not be judged; a fixed symbol is a successful answer.
bool KernelElf::symbol_motion(uint32_t symtab, uint32_t index, Motion *out, std::string *error) const {
  if (symtab >= sections_.size() || sections_[symtab].type != SHT_SYMTAB)
    return fail(error, "relocation section without a symbol table");
  const Section &st = sections_[symtab];
  Elf64_Sym sym;
  if (uint64_t{index} * sizeof sym >= st.size || !read_at(bytes_, st.offset + uint64_t{index} * sizeof sym, &sym))
    return fail(error, "relocation names symbol " + std::to_string(index) + " beyond the symbol table");
  *out = Motion::fixed;
  // Symbol 0 and undefined symbols have no place in the image, so they count as fixed.
  if (index == 0 || sym.st_shndx == SHN_UNDEF) return true;
  if (sym.st_shndx == SHN_ABS) {
    // Linker-script symbols that name places inside the image are absolute
    // in some links yet still move with it.
    if (address_moves(sym.st_value)) *out = Motion::moves;
    return true;
  }
  // The reserved indices other than SHN_ABS, and indices past the table, name no section that
  // could be looked up.
  if (sym.st_shndx >= SHN_LORESERVE || sym.st_shndx >= sections_.size())
    return fail(error, "symbol " + std::to_string(index) + " has unsupported section index " +
                           hex(sym.st_shndx));
  const Section &sec = sections_[sym.st_shndx];
  // A linker-script symbol placed between sections may be filed under a
  // neighbour (a zero-based one, say) whose range does not hold its value.
  if (ELF64_ST_TYPE(sym.st_info) != STT_SECTION &&
      (sym.st_value < sec.addr || sym.st_value - sec.addr > sec.size)) {
    if (address_moves(sym.st_value)) *out = Motion::moves;
    return true;
  }
  if (sec.flags & SHF_ALLOC) {
    const Segment *seg = segment_of_section(sec);
    // An allocated section that fits in no segment is judged by its address; one that is not
    // allocated leaves the symbol fixed.
    bool moves = seg ? seg->vaddr - seg->paddr == moving_offset_ : address_moves(sec.addr);
    if (moves) *out = Motion::moves;
  }
  return true;
}

// Goes through the relocations the linker kept for allocated sections, works out how each stored
// value changes when the kernel moves, and files the field under the matching list. Fields that
// keep their value are skipped; those that change but fit no list are errors, since leaving them
// out would give a kernel that breaks once moved. The lists are sorted and made unique at the end.
bool KernelElf::build_table(Table *out, std::string *error) const {
  Layout lay;
  if (!layout(&lay, error)) return false;
  *out = Table{};
  bool any_rela = false;
  for (const Section &rs : sections_) {
    if (rs.type == SHT_REL && rs.info < sections_.size() && (sections_[rs.info].flags & SHF_ALLOC))
      return fail(error, rs.name + ": REL relocations are not supported (x86-64 uses RELA)");
    if (rs.type != SHT_RELA) continue;
    if (rs.info == 0 || rs.info >= sections_.size())
      return fail(error, rs.name + ": dynamic relocations are not supported (link a static executable)");
    const Section &target = sections_[rs.info];
    // Relocations of sections that are not loaded, such as debug information, have no field in the
    // running image.
    if (!(target.flags & SHF_ALLOC)) continue;
    any_rela = true;
    const Segment *field_seg = segment_of_section(target);
    if (rs.entsize != sizeof(Elf64_Rela) && rs.entsize != 0)
      return fail(error, rs.name + ": unexpected entry size");
    for (uint64_t off = 0; off + sizeof(Elf64_Rela) <= rs.size; off += sizeof(Elf64_Rela)) {
      Elf64_Rela r;
      if (!read_at(bytes_, rs.offset + off, &r)) return fail(error, rs.name + ": truncated");
      uint32_t type = ELF64_R_TYPE(r.r_info);
      auto where = [&] { return rs.name + ": relocation at " + hex(r.r_offset) + ": "; };
      unsigned width;
      bool pc_relative;
      switch (type) {
        // continue inside the switch goes on with the next relocation, so width and pc_relative
        // are set whenever control gets past it.
        case R_X86_64_NONE: continue;
        case R_X86_64_SIZE32:
        case R_X86_64_SIZE64: continue;  // sizes do not move
        case R_X86_64_64: width = 8, pc_relative = false; break;
        case R_X86_64_32:
        case R_X86_64_32S: width = 4, pc_relative = false; break;
        case R_X86_64_PC32:
        case R_X86_64_PLT32: width = 4, pc_relative = true; break;
        case R_X86_64_PC64: width = 8, pc_relative = true; break;
        case R_X86_64_16: width = 2, pc_relative = false; break;
        case R_X86_64_8: width = 1, pc_relative = false; break;
        case R_X86_64_PC16: width = 2, pc_relative = true; break;
        case R_X86_64_PC8: width = 1, pc_relative = true; break;
        default:
          return fail(error, where() + "unsupported relocation type " + std::to_string(type) + " (" +
                                 type_name(type) + ")");
      }
      Motion target_motion;
      if (!symbol_motion(rs.link, ELF64_R_SYM(r.r_info), &target_motion, error)) {
        *error = where() + *error;
        return false;
      }
      bool field_moves = field_seg && field_seg->vaddr - field_seg->paddr == moving_offset_;
      // How the stored value changes with a shift of delta: +1, -1 or 0 times delta.
      int change = target_motion == Motion::moves ? 1 : 0;
      // A relative field stores target minus place, so a moving field takes one delta away. Both
      // moving gives 1 - 1 = 0, as for a call within the kernel. A moving field with a fixed
      // target gives -1: after a shift of 0x200000 its value must shrink by 0x200000. A fixed
      // field with a moving target gives +1.
      if (pc_relative) change -= field_moves ? 1 : 0;
      if (change == 0) continue;
      std::vector<uint32_t> *list = nullptr;
      // An absolute 64-bit field that gets here has change 1, so it needs no sign check. The
      // 4-byte fields, absolute or relative, are split by sign; other widths and 64-bit relative
      // fields have no list.
      if (width == 8 && !pc_relative) list = &out->reloc64;
      else if (width == 4) list = change > 0 ? &out->reloc32 : &out->inverse32;
      if (!list) {
        const char *why = width == 8 ? " would need a 64-bit inverse adjustment" : " field is too narrow for a shifted address";
        return fail(error, where() + type_name(type) + why);
      }
      // Tested only now because a field whose value stays the same may lie outside the segments
      // without harm.
      if (!field_seg) return fail(error, where() + "field lies outside every LOAD segment");
      uint64_t field = field_seg->paddr + (r.r_offset - field_seg->vaddr) - kernel_load_base;
      // The first test catches an address below the segment, for which the subtraction above has
      // wrapped. The second requires the whole field, not just its first byte, to lie inside the
      // window.
      if (r.r_offset < field_seg->vaddr || field + width > lay.reloc_field_window)
        return fail(error, where() + "field lies outside the relocation window [0, " + hex(lay.reloc_field_window) +
                               "] from the start of text");
      list->push_back(static_cast<uint32_t>(field) + entry_of_load_base);
    }
  }
  // Without this, a kernel linked without the option would yield an empty table that looks valid.
  if (!any_rela)
    return fail(error, "no relocation sections for allocated sections: link the kernel with --emit-relocs");
  for (auto *list : {&out->reloc64, &out->inverse32, &out->reloc32}) {
    std::sort(list->begin(), list->end(), [](uint32_t a, uint32_t b) {
      // Taking the base off again keeps the order by offset even where adding it wrapped around 32
      // bits.
      return a - entry_of_load_base < b - entry_of_load_base;  // by offset from the start of text
    });
    // Removes repeats, which the sort has made adjacent; a field listed twice would have the shift
    // applied twice.
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  return true;
}

// Lists the entries of every symbol table in file order, including the null symbol and unnamed
// ones, with values as stored and not adjusted for any move. A table whose string section index is
// out of range is skipped, and one that runs past the file ends the walk of that table without an
// error.
std::vector<Symbol> KernelElf::symbols() const {
  std::vector<Symbol> out;
  for (const Section &st : sections_) {
    if (st.type != SHT_SYMTAB || st.link >= sections_.size()) continue;
    const Section &str = sections_[st.link];
    for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= st.size; off += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      if (!read_at(bytes_, st.offset + off, &sym)) break;
      std::string name;
      if (sym.st_name < str.size) {
        const char *p = reinterpret_cast<const char *>(bytes_.data() + str.offset + sym.st_name);
        // The length is bounded by the string section's end, so an unterminated last name does not
        // run into the bytes behind it.
        name.assign(p, strnlen(p, str.size - sym.st_name));
      }
      out.push_back({name, sym.st_value, sym.st_shndx});
    }
  }
  return out;
}

// Writes zero, 64-bit entries, zero, inverse entries, zero, 32-bit entries. The zero stands before
// each group, so a reader starting at the end and going backwards meets it as the end of a group.
// Empty groups keep their zero: an empty table is 12 bytes.
std::vector<uint8_t> serialize(const Table &table) {
  std::vector<uint8_t> out;
  auto put = [&out](uint32_t v) {
    // Low byte first whatever the build machine's byte order: 0x81000010 becomes 10 00 00 81.
    for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(0);
  for (uint32_t e : table.reloc64) put(e);
  put(0);
  for (uint32_t e : table.inverse32) put(e);
  put(0);
  for (uint32_t e : table.reloc32) put(e);
  return out;
}

}  // namespace reloc_table
