// Differential test of the instruction decoder against an outside decoder
// (Zydis) with binutils objdump as a second vote on lengths. Hosted tool:
// decodes the code sections of pinned system libraries at the reference's
// instruction boundaries and seeded random 15-byte strings in both modes.
// Every disagreement must fall into a named class; the log prints the
// per-class counts and the run fails on any unexplained mismatch.
#include <Zydis/Zydis.h>
#include <elf.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "coco/insn/insn.h"

namespace {

using Bytes = std::vector<u8>;

// One input for the decoders. It is filled by aggregate initialisation, so bytes past len stay
// zero and obj_len stays -1 until an objdump line is matched to it.
struct Sample {
  u8 bytes[15];
  int len;
  bool x86_64;
  int obj_len = -1; // objdump's length, -1 when objdump rejects or has no line
};

// Results of one corpus. Each thread fills its own Tally without locking, and main merges them
// after the joins. Every compared sample ends up in exactly one of agree, a named class or
// unexplained, so those add up to compared; inputs the reference rejects are counted apart.
struct Tally {
  long compared = 0, agree = 0, ref_rejects = 0, both_reject = 0;
  long obj_votes = 0, obj_agree_ours = 0, obj_agree_ref = 0;
  std::map<std::string, long> classes;
  std::map<std::string, long> class_obj_ours, class_obj_ref;  // objdump's vote inside each class
  std::map<std::string, std::string> example;
  long unexplained = 0;
  std::vector<std::string> unexplained_examples;
  std::string log;

  void merge(const Tally &o) {
    compared += o.compared, agree += o.agree, ref_rejects += o.ref_rejects, both_reject += o.both_reject;
    obj_votes += o.obj_votes, obj_agree_ours += o.obj_agree_ours, obj_agree_ref += o.obj_agree_ref;
    for (auto &[k, n] : o.classes) {
      // The lookup creates a zero entry for a class not seen yet, so the first corpus that has the
      // class supplies its example. The at() call finds a value because compare() stores an
      // example with the first hit of a class.
      if (!classes[k])
        example[k] = o.example.at(k);
      classes[k] += n;
    }
    for (auto &[k, n] : o.class_obj_ours)
      class_obj_ours[k] += n;
    for (auto &[k, n] : o.class_obj_ref)
      class_obj_ref[k] += n;
    unexplained += o.unexplained;
    // The limit on stored examples applies to each corpus, so the merged list can be longer than
    // that limit.
    unexplained_examples.insert(unexplained_examples.end(), o.unexplained_examples.begin(), o.unexplained_examples.end());
    log += o.log;
  }
};

std::string hex(const u8 *p, int n) {
  std::string s;
  char b[4];
  for (int i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02x ", p[i]);
    s += b;
  }
  // The loop leaves a trailing space, and with n == 0 there is nothing to pop.
  if (!s.empty())
    s.pop_back();
  return s;
}

// Returns an empty buffer when the file can't be opened or is read short. code_sections() finds no
// ELF header in that, and run_library() then reports the path as missing or unreadable.
Bytes read_file(const char *path) {
  Bytes out;
  FILE *f = fopen(path, "rb");
  if (!f)
    return out;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  out.resize(n);
  if (fread(out.data(), 1, n, f) != static_cast<size_t>(n))
    out.clear();
  fclose(f);
  return out;
}

// addr is the virtual address, which is what objdump prints and what its lengths are looked up by;
// offset is where the same bytes lie in the file.
struct Section {
  u64 addr, offset, size;
};

// Executable sections of an ELF file of one class, and its build ID (hex)
// so that the log names the exact library that was decoded.
template <typename Ehdr, typename Shdr, typename Nhdr>
std::vector<Section> code_sections_of(const Bytes &file, std::string *build_id) {
  std::vector<Section> out;
  // Compares by subtraction because off + len could wrap: an offset of 2^64-1 with length 2 would
  // add up to 1 and pass.
  auto in_file = [&](u64 off, u64 len) { return off <= file.size() && len <= file.size() - off; };
  Ehdr eh;
  if (!in_file(0, sizeof eh))
    return out;
  memcpy(&eh, file.data(), sizeof eh);
  for (int i = 0; i < eh.e_shnum; i++) {
    Shdr sh;
    // Steps by the entry size the file declares, not by sizeof Shdr. The first header outside the
    // file ends the scan, while a header whose contents lie outside only skips that section.
    u64 at = eh.e_shoff + static_cast<u64>(i) * eh.e_shentsize;
    if (!in_file(at, sizeof sh))
      break;
    memcpy(&sh, file.data() + at, sizeof sh);
    if (!in_file(sh.sh_offset, sh.sh_size))
      continue;
    if (sh.sh_type == SHT_PROGBITS && (sh.sh_flags & SHF_EXECINSTR))
      out.push_back({sh.sh_addr, sh.sh_offset, sh.sh_size});
    Nhdr nh;
    // Only the first note of a section is looked at. The extra 4 bytes are room for the name "GNU"
    // with its terminating zero, the length tested below.
    if (sh.sh_type == SHT_NOTE && sh.sh_size >= sizeof nh + 4) {
      memcpy(&nh, file.data() + sh.sh_offset, sizeof nh);
      // The descriptor follows the name, padded to 4 bytes. With a 12-byte note header and a
      // 4-byte name it starts at 12 + 4 = 16.
      const u64 desc = sizeof nh + ((nh.n_namesz + 3) & ~3u);
      if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 && desc + nh.n_descsz <= sh.sh_size)
        for (u64 k = 0; k < nh.n_descsz; k++) {
          char b[3];
          snprintf(b, sizeof b, "%02x", file[sh.sh_offset + desc + k]);
          *build_id += b;
        }
    }
  }
  return out;
}

// Executable sections of an ELF file (either class).
std::vector<Section> code_sections(const Bytes &file, bool *is64, std::string *build_id) {
  // The size test comes first, so that both the magic and the class byte can be read. On failure
  // *is64 is left as the caller set it.
  if (file.size() < EI_NIDENT || memcmp(file.data(), ELFMAG, SELFMAG))
    return {};
  *is64 = file[EI_CLASS] == ELFCLASS64;
  return *is64 ? code_sections_of<Elf64_Ehdr, Elf64_Shdr, Elf64_Nhdr>(file, build_id)
               : code_sections_of<Elf32_Ehdr, Elf32_Shdr, Elf32_Nhdr>(file, build_id);
}

// Runs objdump and returns, per instruction address, the number of bytes
// it shows (-1 for "(bad)"). The output lines are "addr:\tbytes\tmnemonic".
// `keep` selects the addresses worth recording.
template <typename Keep>
std::unordered_map<u64, int> objdump_lengths(const std::string &cmd, Keep keep) {
  // Stays empty when the command can't be started. Callers then find no address in it, and the
  // samples simply carry no objdump vote.
  std::unordered_map<u64, int> out;
  out.reserve(1 << 20);
  FILE *p = popen(cmd.c_str(), "r");
  if (!p)
    return out;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    char *colon = strchr(line, ':');
    // Drops headings and symbol labels, whose colon is not followed by a tab.
    if (!colon || colon[1] != '\t')
      continue;
    char *end;
    u64 addr = strtoull(line, &end, 16);
    // The number must reach right up to the colon, otherwise the line is not an instruction row.
    if (end != colon || !keep(addr))
      continue;
    char *bytes = colon + 2;
    char *tab = strchr(bytes, '\t');
    std::string field(bytes, tab ? tab - bytes : strlen(bytes));
    int n = 0;
    // Counts the tokens made of exactly two hex digits, so "48 89 e5 " gives 3. Padding spaces and
    // the newline count for nothing.
    for (size_t i = 0; i < field.size();) {
      while (i < field.size() && field[i] == ' ')
        i++;
      size_t j = i;
      while (j < field.size() && field[j] != ' ' && field[j] != '\n')
        j++;
      if (j - i == 2 && isxdigit(static_cast<unsigned char>(field[i])) && isxdigit(static_cast<unsigned char>(field[i + 1])))
        n++;
      i = j + 1;
    }
    // Searches from the tab after the byte column, so only the mnemonic part can mark the row as
    // rejected.
    bool bad = tab && strstr(tab, "(bad)");
    out[addr] = bad ? -1 : n;
  }
  pclose(p);
  return out;
}

bool has_prefix(const insn &in, u8 b) {
  for (int i = 0; i < 4; i++)
    if (in.prefixes.bytes[i] == b)
      return true;
  return false;
}

// Offset of the first opcode byte, taken as the sum of the parts in front of it. For 66 48 89 c8
// that is one legacy prefix plus one REX byte, so 2.
int opcode_offset(const insn &in) {
  return in.emulate_prefix_size + in.prefixes.nbytes + in.rex_prefix.nbytes + in.vex_prefix.nbytes;
}

// Names the class of a legitimate disagreement, or returns "" when none
// applies. `r` is our result, `z` the reference's decode.
std::string classify(const Sample &s, int r, const insn &in, const ZydisDecodedInstruction &z) {
  // The tests on the reference's own instruction set and encoding come first, since they hold
  // however far our decoder got.
  const char *isa = ZydisISASetGetString(z.meta.isa_set);
  // A std::string must not be built from a null pointer.
  std::string isa_s = isa ? isa : "";
  if (z.meta.isa_set == ZYDIS_ISA_SET_AMD3DNOW || z.encoding == ZYDIS_INSTRUCTION_ENCODING_3DNOW)
    return "3DNow! (AMD)";
  if (z.encoding == ZYDIS_INSTRUCTION_ENCODING_XOP)
    return "XOP (AMD)";
  if (isa_s.rfind("KNC", 0) == 0)
    return "Knights Corner VEX instruction (" + isa_s + ")";
  if (z.meta.isa_set == ZYDIS_ISA_SET_FMA4 || z.meta.isa_set == ZYDIS_ISA_SET_SSE4A || z.meta.isa_set == ZYDIS_ISA_SET_TBM)
    return "AMD-only extension (" + isa_s + ")";
  // Only the fetched part matters below; a decode error leaves the record
  // as far as it got.
  int op = opcode_offset(in);
  // Prefixes can use up all the bytes, and the offset then points past the sample.
  u8 first = op < s.len ? s.bytes[op] : 0;
  // A non-zero class means that the byte at the opcode position is itself a prefix, so our decoder
  // stopped collecting prefixes before the reference did. In 48 66 89 c8 the REX byte ends our
  // prefixes and 66 is left in the opcode's place.
  unsigned cls = onebyte_opcode_attr(first) & OPATTR_PREFIX_CLASS;
  if (in.opcode.got || r == INSN_ERR_INVALID) {
    if (in.rex_prefix.nbytes == 1 && in.opcode.nbytes == 1 && cls && cls <= PFX_REX)
      return "prefix after REX (REX not last)";
    if (in.rex_prefix.nbytes == 0 && in.opcode.nbytes == 1 && cls && cls <= PFX_ADDR)
      return "fifth distinct legacy prefix";
  }
  // What follows is about legacy opcodes behind an 0F escape. VEX, the two-byte REX form and
  // one-byte opcodes stay unexplained, and past this point opcode.bytes[1] is filled.
  if (in.vex_prefix.value || in.rex_prefix.nbytes == 2 || in.opcode.nbytes < 2)
    return "";
  u8 op1 = in.opcode.bytes[1];
  // Counts how many different ones of 66, F2 and F3 are present. With two or more, the table
  // chosen depends on which prefix is given precedence.
  int n_mand = has_prefix(in, 0x66) + has_prefix(in, 0xf2) + has_prefix(in, 0xf3);
  if (n_mand >= 2)
    return "mandatory prefix chosen by order (last prefix vs F2/F3 precedence)";
  if (in.opcode.nbytes == 2) {
    if (op1 >= 0x20 && op1 <= 0x23 && (in.modrm.value >> 6) != 3)
      return "MOV to/from CR/DR: the processor ignores ModRM.mod, the tables do not";
    if (op1 == 0x19 || op1 == 0x1d)
      return "reserved-NOP hint 0F 19/0F 1D: no ModRM in the tables";
    if (op1 == 0xff)
      return "UD0 (0F FF): no ModRM in the tables";
  }
  // A legacy instruction under a 66/F3/F2 that it ignores, where that
  // prefix's table lacks the opcode or holds only VEX forms.
  int id = in.opcode.nbytes == 2 ? 1 : (in.opcode.bytes[1] == 0x38 ? 2 : 3);
  u8 last = in.opcode.bytes[in.opcode.nbytes - 1];
  // The variant comes from prefix slot 3 alone. The class applies when the unprefixed entry has a
  // ModRM byte and does not require VEX, while the prefix's table is absent, empty at this opcode
  // or VEX-only there.
  int variant = prefix_variant_index(in.prefixes.bytes[3]);
  const insn_attr_t *base = escape_map_table_ptrs[id][0];
  const insn_attr_t *var = escape_map_table_ptrs[id][variant];
  if (variant && base && (base[last] & OPATTR_PREFIX_VARIANTS) && (base[last] & OPATTR_HAS_MODRM) &&
      !(base[last] & OPATTR_VEX_REQUIRED) && (!var || !var[last] || (var[last] & OPATTR_VEX_REQUIRED)))
    return "prefix the processor ignores, absent from the prefix's table";
  return "";
}

// Decodes one sample with both decoders and books the outcome in t. The first difference found
// names the mismatch, and field positions are compared only once the lengths agree.
void compare(const Sample &s, const ZydisDecoder &zd, Tally &t, const char *corpus) {
  ZydisDecodedInstruction z;
  bool zok = ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&zd, nullptr, s.bytes, s.len, &z));
  insn in;
  int r = decode_instruction(&in, s.bytes, s.len, s.x86_64 ? INSN_MODE_64 : INSN_MODE_32);
  // Without a reference decode there is nothing to compare with, so these samples can't fail the
  // run, even if our decoder accepts them.
  if (!zok) {
    t.ref_rejects++;
    if (r)
      t.both_reject++;
    return;
  }
  t.compared++;
  std::string why;
  if (r) {
    why = "decoder error " + std::to_string(r);
  } else if (in.length != z.length) {
    why = "length " + std::to_string(in.length) + " vs " + std::to_string(z.length);
  } else {
    // Rebuilds our field offsets by adding sizes in encoding order: opcode, ModRM, SIB,
    // displacement, immediate.
    int op = opcode_offset(in);
    int modrm_at = op + in.opcode.nbytes;
    int disp_at = modrm_at + in.modrm.nbytes + in.sib.nbytes;
    int imm_at = disp_at + in.displacement.nbytes;
    bool zmodrm = z.attributes & ZYDIS_ATTRIB_HAS_MODRM;
    int imm_bytes = in.immediate.nbytes + in.immediate2.nbytes;
    // Zydis gives sizes in bits. ENTER has a 16-bit and an 8-bit immediate, (16 + 8) / 8 = 3
    // bytes, to match the sum of our two immediate fields.
    int zimm = (z.raw.imm[0].size + z.raw.imm[1].size) / 8;
    // For a MOV with an absolute address our record keeps the address in the immediate fields,
    // while Zydis reports it as a displacement. The two are therefore compared crosswise: for A1
    // with an 8-byte address both should give 8 bytes at offset 1.
    bool moffs = in.attr & OPATTR_MEM_OFFSET;
    if (zmodrm != (in.modrm.nbytes == 1) || (zmodrm && z.raw.modrm.offset != modrm_at))
      why = "ModRM position";
    else if (((z.attributes & ZYDIS_ATTRIB_HAS_SIB) != 0) != (in.sib.nbytes == 1))
      why = "SIB presence";
    else if (moffs ? (z.raw.disp.size / 8 != imm_bytes || z.raw.disp.offset != imm_at)
                   : (z.raw.disp.size / 8 != in.displacement.nbytes || (in.displacement.nbytes && z.raw.disp.offset != disp_at)))
      why = "displacement position";
    else if (!moffs && (zimm != imm_bytes || (imm_bytes && z.raw.imm[0].offset != imm_at)))
      why = "immediate position";
  }
  int ol = s.obj_len;
  // A rejected or unmatched address is no vote. Our length counts only if decoding succeeded, as
  // after an error it is not a result.
  if (ol >= 0) {
    t.obj_votes++;
    t.obj_agree_ref += ol == z.length;
    t.obj_agree_ours += !r && ol == in.length;
  }
  if (why.empty()) {
    t.agree++;
    return;
  }
  std::string cls = classify(s, r, in, z);
  char mn[64];
  snprintf(mn, sizeof mn, "%s", ZydisMnemonicGetString(z.mnemonic));
  std::string ex = std::string(corpus) + (s.x86_64 ? " 64-bit: " : " 32-bit: ") + hex(s.bytes, s.len) +
                   " [" + why + ", ref " + mn + " len " + std::to_string(z.length) + ", objdump " +
                   (ol >= 0 ? std::to_string(ol) : std::string("rejects")) + "]";
  if (cls.empty()) {
    // The counter goes on past 40; only the stored examples stop.
    if (t.unexplained++ < 40)
      t.unexplained_examples.push_back(ex);
    return;
  }
  // The old count is zero on the first hit, so the example kept is the first one.
  if (!t.classes[cls]++)
    t.example[cls] = ex;
  // Both sides can score for one sample, when the lengths agree and only a field position differs.
  // Neither scores when objdump gave no length.
  if (ol >= 0 && !r && ol == in.length)
    t.class_obj_ours[cls]++;
  if (ol >= 0 && ol == z.length)
    t.class_obj_ref[cls]++;
}

// One step of the SplitMix64 generator. It advances the caller's state in place, so the same
// starting seed repeats the same strings on every run.
u64 splitmix(u64 &x) {
  u64 z = (x += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

void init_zydis(ZydisDecoder &zd, bool x86_64) {
  ZydisDecoderInit(&zd, x86_64 ? ZYDIS_MACHINE_MODE_LONG_64 : ZYDIS_MACHINE_MODE_LONG_COMPAT_32,
                   x86_64 ? ZYDIS_STACK_WIDTH_64 : ZYDIS_STACK_WIDTH_32);
  // Some of these modes decide how an encoding is read: F3 0F BD is LZCNT with the mode on and BSR
  // with an ignored prefix without it.
  for (ZydisDecoderMode m : {ZYDIS_DECODER_MODE_MPX, ZYDIS_DECODER_MODE_CET, ZYDIS_DECODER_MODE_LZCNT,
                             ZYDIS_DECODER_MODE_TZCNT, ZYDIS_DECODER_MODE_WBNOINVD, ZYDIS_DECODER_MODE_CLDEMOTE})
    ZydisDecoderEnableMode(&zd, m, ZYAN_TRUE);
}

// Library code at the reference's boundaries; objdump's linear sweep of the
// same sections gives the second vote where its boundaries coincide.
bool run_library(const char *path, Tally &t) {
  Bytes file = read_file(path);
  bool is64 = false;
  std::string build_id;
  std::vector<Section> secs = code_sections(file, &is64, &build_id);
  if (secs.empty()) {
    t.log += std::string("missing or unreadable: ") + path + "\n";
    return false;
  }
  // The wide format with 16 bytes per row keeps even a 15-byte instruction on one line; a wrapped
  // row would give too small a count.
  std::unordered_map<u64, int> obj =
      objdump_lengths(std::string("objdump -d -w --insn-width=16 ") + path + " 2>/dev/null", [](u64) { return true; });
  ZydisDecoder zd;
  init_zydis(zd, is64);
  long n = 0;
  for (const Section &sec : secs) {
    const u8 *base = file.data() + sec.offset;
    u64 off = 0;
    while (off < sec.size) {
      // An x86 instruction has at most 15 bytes. Near the end of the section only what is left is
      // offered.
      int len = static_cast<int>(sec.size - off < 15 ? sec.size - off : 15);
      ZydisDecodedInstruction z;
      // When the reference rejects the bytes, the sweep moves on by one, so it always makes
      // progress.
      int step = 1;
      if (ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&zd, nullptr, base + off, len, &z)))
        step = z.length;
      Sample s{{}, len, is64};
      memcpy(s.bytes, base + off, len);
      // objdump may have split the code differently here; the sample then keeps -1.
      auto it = obj.find(sec.addr + off);
      if (it != obj.end())
        s.obj_len = it->second;
      compare(s, zd, t, path);
      off += step;
      n++;
    }
  }
  t.log += std::string(path) + " (build ID " + (build_id.empty() ? "none" : build_id) + "): " + std::to_string(n) +
           " instructions at the reference's boundaries\n";
  return true;
}

// Seeded random strings; objdump decodes them from 32-byte slots whose
// tail of NOPs brings it back in step at every slot.
void run_random(bool x86_64, int count, const u64 seed0, Tally &t) {
  u64 seed = seed0;
  std::vector<Sample> samples;
  Bytes blob;
  for (int i = 0; i < count; i++) {
    Sample s{{}, 15, x86_64};
    for (auto &b : s.bytes)
      b = static_cast<u8>(splitmix(seed));
    blob.insert(blob.end(), s.bytes, s.bytes + 15);
    // 15 random bytes and 17 NOPs make a 32-byte slot. An instruction that starts at the last
    // random byte, offset 14, ends at offset 29 at the latest, so NOPs lead up to the next slot.
    blob.insert(blob.end(), 17, 0x90);
    samples.push_back(s);
  }
  char path[] = "/tmp/insn_diff_XXXXXX";
  int fd = mkstemp(path);
  // If no temporary file can be made, the strings are still compared, just without objdump's
  // votes.
  if (fd >= 0) {
    FILE *f = fdopen(fd, "wb");
    fwrite(blob.data(), 1, blob.size(), f);
    fclose(f);
    // objdump is the slow part: four runs over quarters of the blob.
    constexpr int parts = 4;
    std::unordered_map<u64, int> obj[parts];
    std::vector<std::thread> runs;
    for (int k = 0; k < parts; k++) {
      // Divides before multiplying by 32, so that each cut falls on a slot start. With count 10
      // the cuts are at slots 0, 2, 5, 7 and 10, and each run ends where the next begins.
      u64 from = static_cast<u64>(count) * k / parts * 32, to = static_cast<u64>(count) * (k + 1) / parts * 32;
      std::string cmd = std::string("objdump -D -w --insn-width=16 -b binary -m ") + (x86_64 ? "i386:x86-64" : "i386") +
                        " --start-address=" + std::to_string(from) + " --stop-address=" + std::to_string(to) + " " + path +
                        " 2>/dev/null";
      // Each thread writes only its own obj[k]; k and cmd are copied because the loop changes or
      // destroys them while the thread runs.
      runs.emplace_back([&obj, k, cmd] { obj[k] = objdump_lengths(cmd, [](u64 a) { return a % 32 == 0; }); });
    }
    for (auto &th : runs)
      th.join();
    // The file is removed only after the joins, because each objdump opens it by its path.
    unlink(path);
    for (int i = 0; i < count; i++) {
      for (auto &part : obj) {
        auto it = part.find(static_cast<u64>(i) * 32);
        // A length above 15 would take in NOPs beyond the sample, so it is no vote on these bytes.
        // A -1 passes and means the same as the default.
        if (it != part.end() && it->second <= 15)
          samples[i].obj_len = it->second;
      }
    }
  }
  ZydisDecoder zd;
  init_zydis(zd, x86_64);
  for (const Sample &s : samples)
    compare(s, zd, t, "random");
  char line[96];
  snprintf(line, sizeof line, "random %s: %d strings (seed %#llx)\n", x86_64 ? "64-bit" : "32-bit", count,
           static_cast<unsigned long long>(seed0));
  t.log += line;
}

}  // namespace

// usage: insn_diff COUNT LIBRARY...  (COUNT random strings per mode)
int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: insn_diff COUNT LIBRARY...\n");
    return 2;
  }
  // Done before any thread starts, as the threads use the tables without a lock.
  fill_insn_table_ptrs();
  const int count = atoi(argv[1]);
  const int nlibs = argc - 2;
  // Every corpus runs in its own thread; the decoders only read shared data.
  const int jobs = nlibs + 2;
  // Sized once and never grown, so the references the threads hold to their elements stay valid.
  // The libraries come first, then the 64-bit and the 32-bit random corpus.
  std::vector<Tally> part(jobs);
  // char rather than bool, because std::vector<bool> packs its elements into shared words and
  // threads writing neighbouring ones would race.
  std::vector<char> lib_ok(nlibs);
  std::vector<std::thread> threads;
  // i is captured by value, since the loop goes on changing it while the threads run.
  for (int i = 0; i < nlibs; i++)
    threads.emplace_back([&, i] { lib_ok[i] = run_library(argv[2 + i], part[i]); });
  threads.emplace_back([&] { run_random(true, count, 0x5eed0064, part[nlibs]); });
  threads.emplace_back([&] { run_random(false, count, 0x5eed0032, part[nlibs + 1]); });
  for (auto &th : threads)
    th.join();
  Tally t;
  bool ok = true;
  // Merging in index order keeps the log and the choice of examples independent of which thread
  // finished first.
  for (int i = 0; i < jobs; i++)
    t.merge(part[i]);
  for (char b : lib_ok)
    ok = ok && b;
  printf("%s", t.log.c_str());
  for (const std::string &e : t.unexplained_examples)
    printf("UNEXPLAINED %s\n", e.c_str());
  printf("\ncompared (reference accepts): %ld, agree: %ld\n", t.compared, t.agree);
  printf("reference rejects: %ld (decoder rejects too: %ld)\n", t.ref_rejects, t.both_reject);
  printf("objdump votes: %ld, agrees with reference: %ld, with decoder: %ld\n", t.obj_votes, t.obj_agree_ref, t.obj_agree_ours);
  printf("legitimate differences by class:\n");
  // Indexing the vote maps adds a zero for a class that got no votes. This is fine inside the
  // loop, which walks a different map.
  for (auto &[name, n] : t.classes)
    printf("  %7ld  %s (objdump sides with decoder %ld, with reference %ld)\n           e.g. %s\n", n, name.c_str(),
           t.class_obj_ours[name], t.class_obj_ref[name], t.example[name].c_str());
  printf("unexplained mismatches: %ld\n", t.unexplained);
  if (!ok)
    printf("a pinned library is missing (install libc6 and libc6-i386)\n");
  // Named classes don't fail the run. An unreadable library does, even with no mismatch, because
  // its code was not tested.
  return ok && t.unexplained == 0 ? 0 : 1;
}
