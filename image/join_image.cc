// Joins the setup part, the protected-mode part and the compressed payload
// into one boot image that is both an x86 boot-protocol kernel image and a
// PE32+ EFI application. Every header value follows from the parts' sizes
// and the protected-mode link's symbols.
#include <boot/boot_params.h>
#include <boot/crc32.h>
#include <boot/elf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The protected-mode part is linked at this same value, so from here on a file offset and a
// link-time address are the same number, and symbol values go into the headers unconverted.
constexpr u32 kSetupSize = 0x5000;
constexpr u32 kHdrOffset = 0x1f1;
constexpr u32 kPeOffset = 0x40;
constexpr u32 kCompatOffset = 0x4000;
constexpr u32 kVersionOffset = 0x4500;
constexpr u32 kVersionMax = 0x100;

// Each failed check ends the run here with status 1. As the image is written to disk only near the
// end of main, a failed size or layout check leaves no output file behind.
[[noreturn]] void die(const std::string &msg) {
  std::fprintf(stderr, "join_image: %s\n", msg.c_str());
  std::exit(1);
}

std::vector<u8> read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) die("cannot read " + path);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Callers name T explicitly, because it alone decides how many bytes are written. The memcpy
// allows any alignment, and the value lands in host byte order, which must be little-endian for
// the PE and boot headers.
template <typename T>
void put(std::vector<u8> &b, size_t off, T v) {
  if (off + sizeof v > b.size()) die("write outside the image");
  std::memcpy(&b[off], &v, sizeof v);
}

// Walks the section headers and, for each symbol table, follows its link field to the string table
// holding the names. When a name occurs more than once, local symbols included, the last one read
// wins.
std::map<std::string, u64> elf_symbols(const std::vector<u8> &elf) {
  struct Shdr {
    u32 name, type;
    u64 flags, addr, offset, size;
    u32 link, info;
    u64 align, entsize;
  };
  struct Sym {
    u32 name;
    u8 info, other;
    u16 shndx;
    u64 value, size;
  };
  if (elf.size() < sizeof(elf64_hdr) || std::memcmp(elf.data(), "\x7f" "ELF", 4)) die("protected-mode link is not ELF");
  elf64_hdr eh;
  std::memcpy(&eh, elf.data(), sizeof eh);
  std::map<std::string, u64> syms;
  for (u32 i = 0; i < eh.e_shnum; i++) {
    Shdr sh;
    std::memcpy(&sh, &elf[eh.e_shoff + i * sizeof(Shdr)], sizeof sh);
    if (sh.type != 2) continue;  // SHT_SYMTAB
    Shdr str;
    std::memcpy(&str, &elf[eh.e_shoff + sh.link * sizeof(Shdr)], sizeof str);
    for (u64 o = 0; o + sizeof(Sym) <= sh.size; o += sizeof(Sym)) {
      Sym s;
      std::memcpy(&s, &elf[sh.offset + o], sizeof s);
      // Undefined symbols are left out so that a later lookup reports them as missing instead of
      // returning a meaningless value.
      if (!s.name || s.shndx == 0) continue;
      syms[reinterpret_cast<const char *>(&elf[str.offset + s.name])] = s.value;
    }
  }
  return syms;
}

// Base 0 accepts decimal, 0x-prefixed hex and octal with a leading 0. Text that is no number
// yields 0.
u64 parse_num(const char *s) { return std::strtoull(s, nullptr, 0); }

}  // namespace

int main(int argc, char **argv) {
  std::map<std::string, std::string> opt;
  // Arguments are read as name and value pairs. A repeated option keeps its last value, and a name
  // at the end without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  for (const char *k : {"--setup", "--pm-elf", "--pm-bin", "--unpacked", "--kernel-mem-size", "--version", "--out"})
    if (!opt.count(k)) die(std::string("missing ") + k);

  std::vector<u8> setup = read_file(opt["--setup"]);
  std::vector<u8> pm = read_file(opt["--pm-bin"]);
  auto sym = elf_symbols(read_file(opt["--pm-elf"]));
  auto need = [&](const char *name) {
    auto it = sym.find(name);
    if (it == sym.end()) die(std::string("symbol missing from the protected-mode link: ") + name);
    return it->second;
  };
  const u64 unpacked = parse_num(opt["--unpacked"].c_str());
  const u64 kernel_mem = parse_num(opt["--kernel-mem-size"].c_str());
  const std::string version = opt["--version"];

  if (setup.size() > kSetupSize) die("setup part larger than 0x5000 bytes");
  // Zero padding puts the protected-mode part at exactly 0x5000, however small the setup part is.
  setup.resize(kSetupSize, 0);

  const u64 head = need("_head"), data = need("_data"), edata = need("_edata"), end = need("_end");
  if (head != kSetupSize) die("protected-mode part not linked at 0x5000");
  // The binary carries no bytes for what lies between _edata and _end. That range exists only in
  // memory and is covered by the virtual size of .data.
  if (pm.size() != edata - head) die("protected-mode binary does not end at _edata");
  // The PE header declares a file alignment of 0x200, and the same check makes the division by 16
  // for syssize exact.
  if (pm.size() % 0x200) die("protected-mode part not a multiple of 512 bytes");
  if (data % 0x1000 || end % 0x1000) die(".data or image end not page aligned");

  std::vector<u8> img = setup;
  img.insert(img.end(), pm.begin(), pm.end());
  const u64 file_len = img.size();

  // MZ stub: just enough for firmware to find the PE header.
  std::memset(img.data(), 0, kPeOffset);
  img[0] = 'M';
  img[1] = 'Z';
  put<u32>(img, 0x38, 0x818223cd);
  put<u32>(img, 0x3c, kPeOffset);

  const u64 pe_entry = need("pe_image_entry"), pe32_entry = need("pe_entry_32");
  const u64 ho32 = need("handover_entry_32"), ho64 = need("handover_entry_64");
  // The setup header has a single handover_offset, taken from the 32-bit entry. A 64-bit loader
  // adds 0x200 to it by protocol, so the distance must hold.
  if (ho64 != ho32 + 0x200) die("64-bit handover entry is not 0x200 after the 32-bit one");

  const u32 text_size = (u32)(data - head);
  const u32 data_vsize = (u32)(end - data);
  size_t o = kPeOffset;
  std::memcpy(&img[o], "PE\0\0", 4);
  o += 4;
  put<u16>(img, o, 0x8664);        // IMAGE_FILE_MACHINE_AMD64
  put<u16>(img, o + 2, 4);         // sections
  put<u32>(img, o + 4, 0);         // time stamp
  put<u32>(img, o + 8, 0);         // symbol table
  put<u32>(img, o + 12, 1);        // symbols
  // The fixed fields take 112 bytes and the six empty data directories 8 bytes each: 112 + 48 =
  // 160 = 0xa0. Changing the directory count changes this size too.
  put<u16>(img, o + 16, 0xa0);     // optional header size
  put<u16>(img, o + 18, 0x206);    // executable, no line numbers, no debug info
  o += 20;
  const size_t opt_hdr = o;
  put<u16>(img, o, 0x20b);         // PE32+
  img[o + 2] = 2;                  // linker version 2.20
  img[o + 3] = 20;
  put<u32>(img, o + 4, text_size);     // SizeOfCode
  put<u32>(img, o + 8, data_vsize);    // SizeOfInitializedData
  put<u32>(img, o + 12, 0);            // SizeOfUninitializedData
  put<u32>(img, o + 16, (u32)pe_entry);
  put<u32>(img, o + 20, (u32)head);    // BaseOfCode
  // With a zero base, relative virtual addresses equal link addresses, so the entry point and
  // section addresses are plain symbol values.
  put<u64>(img, o + 24, 0);            // ImageBase
  put<u32>(img, o + 32, 0x1000);       // SectionAlignment
  put<u32>(img, o + 36, 0x200);        // FileAlignment
  put<u16>(img, o + 48, 3);            // image version 3.0
  put<u32>(img, o + 56, (u32)end);     // SizeOfImage
  put<u32>(img, o + 60, 0x1000);       // SizeOfHeaders
  put<u16>(img, o + 68, 10);           // IMAGE_SUBSYSTEM_EFI_APPLICATION
  put<u16>(img, o + 70, 0x100);        // NX compatible
  put<u32>(img, o + 108, 6);           // data directories, all empty
  o = opt_hdr + 0xa0;
  // Each section has the same address and file offset, and together they cover the image from
  // 0x1000 to _end without gaps. Only .data is larger in memory than in the file. No section is
  // both writable and executable, in line with the NX flag above.
  struct Section {
    const char *name;
    u32 va, vsize, off, fsize, flags;
  } sections[4] = {
      {".setup", 0x1000, 0x3000, 0x1000, 0x3000, 0x42000040},
      {".compat", 0x4000, 0x1000, 0x4000, 0x1000, 0x42000040},
      {".text", (u32)head, text_size, (u32)head, text_size, 0x60000020},
      {".data", (u32)data, data_vsize, (u32)data, (u32)(edata - data), 0xc0000040},
  };
  for (const auto &s : sections) {
    // Clearing the 40-byte entry first pads short names with zeros and leaves the relocation and
    // line-number fields empty.
    std::memset(&img[o], 0, 40);
    std::memcpy(&img[o], s.name, std::strlen(s.name));
    put<u32>(img, o + 8, s.vsize);
    put<u32>(img, o + 12, s.va);
    put<u32>(img, o + 16, s.fsize);
    put<u32>(img, o + 20, s.off);
    put<u32>(img, o + 36, s.flags);
    o += 40;
  }
  // The table now ends at 0x40 + 4 + 20 + 0xa0 + 4 * 40 = 0x198, below 0x1f1. The gap is filled
  // with 0xff, including 0x1ef, where boot_params keeps its sentinel. One more section would still
  // fit, three would not.
  if (o > kHdrOffset) die("PE headers overlap the setup header");
  std::memset(&img[o], 0xff, kHdrOffset - o);

  // The setup header: fixed values and those that follow from the build.
  const u64 payload = need("compressed_payload"), payload_end = need("compressed_payload_end");
  const u64 payload_len = payload_end - payload;
  const u64 extent = end - head;
  // Room needed beyond the image so that unpacking in place does not overwrite input not yet read.
  // For 0x1000000 unpacked bytes and a payload of 0x3ff800 this gives 0x1000000 + 0x10000 +
  // 0x20000 - 0x3ff800 = 0xc30800, rounded up to 0xc31000.
  u64 headroom = unpacked + unpacked / 256 + 0x20000 - payload_len;
  headroom = (headroom + 0xfff) & ~0xfffull;
  // The buffer must be large enough for both the unpacked kernel's run-time size and the unpacking
  // itself, so the larger one counts.
  const u64 init_size = std::max(kernel_mem, extent + headroom);
  if (init_size > 0xffffffffull) die("init_size does not fit 32 bits");

  setup_header h;
  // Edited in a local copy and stored back below. Every current field is assigned, but one added
  // to the struct later would keep the setup part's bytes until it is set here.
  std::memcpy(&h, &img[kHdrOffset], sizeof h);
  // The first sector is not counted: 0x5000 / 512 - 1 = 39.
  h.setup_sects = kSetupSize / 512 - 1;
  h.root_flags = 1;
  h.syssize = (u32)((file_len - kSetupSize) / 16);
  h.ram_size = 0;
  h.vid_mode = 0xffff;
  h.root_dev = 0;
  h.boot_flag = 0xaa55;
  // Stored as the bytes eb 6a at 0x200. The jump counts from its end, so 0x202 + 0x6a = 0x26c,
  // just past the 123-byte header.
  h.jump = 0x6aeb;  // jmp short to the setup code at 0x26c
  h.header = SETUP_HEADER_MAGIC;
  h.version = BOOT_PROTOCOL_VERSION;
  h.realmode_swtch = 0;
  h.start_sys_seg = 0x1000;
  // The protocol stores this pointer less 0x200, here 0x4300 for a string at 0x4500.
  h.kernel_version = kVersionOffset - 0x200;
  h.type_of_loader = 0;
  h.loadflags = LOADFLAG_HIGH;
  h.setup_move_size = 0x8000;
  h.code32_start = 0x100000;
  h.ramdisk_image = h.ramdisk_size = h.bootsect_kludge = 0;
  h.heap_end_ptr = 0x5c00;
  h.ext_loader_ver = h.ext_loader_type = 0;
  h.cmd_line_ptr = 0;
  h.initrd_addr_max = 0x7fffffff;
  h.kernel_alignment = 0x200000;
  h.relocatable_kernel = 1;
  // This is a power of two, and 1 << 21 is the same 2 MiB as kernel_alignment.
  h.min_alignment = 21;
  // Sets bits 0 to 6, which is every XLOADFLAG constant except XLOADFLAG_MEM_ENCRYPT.
  h.xloadflags = 0x7f;
  h.cmdline_size = 0x7ff;
  h.hardware_subarch = 0;
  h.hardware_subarch_data = 0;
  // Counted from the start of the protected-mode part, not of the file, as are the handover and
  // info offsets below.
  h.payload_offset = (u32)(payload - head);
  h.payload_length = (u32)payload_len;
  h.setup_data = 0;
  h.pref_address = 0x1000000;
  h.init_size = (u32)init_size;
  h.handover_offset = (u32)(ho32 - head);
  h.kernel_info_offset = (u32)(need("image_info_block") - head);
  std::memcpy(&img[kHdrOffset], &h, sizeof h);

  // .compat: one entry naming the 32-bit PE entry, then a terminator.
  std::memset(&img[kCompatOffset], 0, 16);
  // Type 1 and length 8, which covers these two bytes, the machine type and the entry address. The
  // eight zero bytes after it act as the terminator.
  img[kCompatOffset] = 1;
  img[kCompatOffset + 1] = 8;
  put<u16>(img, kCompatOffset + 2, 0x014c);  // IMAGE_FILE_MACHINE_I386
  put<u32>(img, kCompatOffset + 4, (u32)pe32_entry);

  // The limit leaves a byte for the terminating zero, so 255 characters is the longest version
  // accepted.
  if (version.size() >= kVersionMax) die("version string too long");
  for (u32 i = 0; i < kVersionMax; i++)
    if (img[kVersionOffset + i]) die("setup part does not leave the version string area free");
  std::memcpy(&img[kVersionOffset], version.c_str(), version.size() + 1);

  // This must stay the last change to img, since the checksum covers every byte before it. It
  // replaces the last four bytes of the protected-mode part, which the link has to keep free for
  // it.
  put<u32>(img, file_len - 4, crc32_raw(img.data(), file_len - 4));

  std::ofstream out(opt["--out"], std::ios::binary);
  out.write(reinterpret_cast<const char *>(img.data()), (std::streamsize)img.size());
  if (!out) die("cannot write " + opt["--out"]);
  // The layout file is optional, and _bss is looked up only when it is requested.
  if (opt.count("--layout-out")) {
    std::ofstream lay(opt["--layout-out"]);
    lay << std::hex << std::showbase << "file_length=" << file_len << "\nimage_extent=" << extent
        << "\ncopied_length=" << (need("_bss") - head) << "\npayload_offset=" << (payload - head)
        << "\npayload_length=" << payload_len << "\ninit_size=" << init_size << "\nunpacked=" << unpacked
        << "\nkernel_mem_size=" << kernel_mem << "\n";
  }
  std::printf("bootimage: %llu bytes, payload %llu bytes at +0x%llx, init_size 0x%llx, image extent 0x%llx\n",
              (unsigned long long)file_len, (unsigned long long)payload_len,
              (unsigned long long)(payload - head), (unsigned long long)init_size, (unsigned long long)extent);
  return 0;
}
