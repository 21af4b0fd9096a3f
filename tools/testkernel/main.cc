// The checks of the test kernel proper (long mode, high mapping at
// 0xffffffff80000000 + virt, own page tables and IDT, interrupts off): that
// every relocation kind was applied for the shift it runs at, that the boot
// parameter block holds what a boot loader and the boot image must fill in,
// and one machine-readable report line on COM1.
#include <boot/boot_params.h>
#include <boot/crc32.h>

#include "testkernel.h"

extern "C" {
// Generated tables and check functions (gen_checks.py).
extern const u64 tk_gen_ptrs[], tk_gen_fns[], tk_gen_blob_sums[3];
// PC-relative witnesses: each word holds the distance from itself to its target. Both ends move
// together, so these stay right at any shift and can judge the relocated pointers.
extern const s32 tk_gen_ptr_rel[], tk_gen_fns_rel[];
extern const u32 tk_gen_ptr_count, tk_gen_fn_count, tk_gen_abs32_count, tk_gen_inv32_count;
extern const u8 tk_gen_blob[];
// Hand-placed fields (reloc_fields.S); the zero-based ones are never
// dereferenced by name, only through their load copy.
extern const u64 tk_fixed_pointers[];
extern const u32 tk_fixed_pointer_count;
extern u64 tk_zb_var, tk_zb_self;
extern s32 tk_zb_pc_field;
extern char _text[], _end[], __zb_load[], __zb_start[], tk_abs_fixed[], tk_abs_small[];
extern const u8 tk_trap_stubs[];
}

namespace {

constexpr u64 high_base = 0xffffffff80000000ull;
constexpr u64 abs_fixed_value = 0xffffffffff5fe000ull;  // the linker script's values
constexpr u64 abs_small_value = 0x7000;
constexpr u64 zb_pattern = 0x5a5aa5a55a5aa5a5ull;

// Failed checks, comma-separated, for why="...".
char why[1024];
// Doubles as the verdict: zero at the end of tk_main means that no check failed.
u32 why_len;
// Name of the step under way, kept so that tk_trap can say where an exception struck; set it
// before code that may fault.
const char *stage = "start";

// Text that does not fit is dropped, and one byte is kept free. No terminator is written here, so
// whoever prints why must first store a zero at why_len.
void append(const char *s) {
  while (*s && why_len + 1 < sizeof why) why[why_len++] = *s++;
}

// Records a failure and returns, so later checks still run and one report can name several faults.
// With "hdr" already noted, fail("reloc32", 12) leaves "hdr,reloc32:12".
void fail(const char *what, u64 count = 0) {
  if (why_len) append(",");
  append(what);
  if (count) {
    char buf[24];
    int n = 0;
    buf[n++] = ':';
    // A 64-bit count has at most 20 decimal digits. They come out lowest first and are copied back
    // in reverse.
    char digits[21];
    int d = 0;
    do digits[d++] = static_cast<char>('0' + count % 10), count /= 10;
    while (count);
    while (d) buf[n++] = digits[--d];
    buf[n] = 0;
    append(buf);
  }
}

// The volatile access forces a real load. The compiler can see the initializers of some tables
// here and could otherwise check against those instead of the relocated memory.
template <typename T>
T read_at(u64 addr) {
  return *reinterpret_cast<const volatile T *>(addr);
}

// Loads the symbol's link value as a 64-bit immediate. That value does not move with the kernel,
// so it serves as an offset into the load copy and as the expected result of PC-relative
// references.
u64 movabs_zb_var() {
  u64 v;
  asm("movabs $tk_zb_var, %0" : "=r"(v));
  return v;
}
u64 movabs_zb_self() {
  u64 v;
  asm("movabs $tk_zb_self, %0" : "=r"(v));
  return v;
}
u64 movabs_zb_pc_field() {
  u64 v;
  asm("movabs $tk_zb_pc_field, %0" : "=r"(v));
  return v;
}

}  // namespace

// Compiler-made fields: a function-pointer table, a string table and an
// array indexed through a sign-extended 32-bit absolute address.
extern "C" {
// The three results are multiples of 0x11 so that calling through tk_fn_table shows which function
// was reached; check_relocations expects 0x11 * (i + 1).
__attribute__((noinline, used)) u32 tk_fn_alpha() { return 0x11; }
__attribute__((noinline, used)) u32 tk_fn_beta() { return 0x22; }
__attribute__((noinline, used)) u32 tk_fn_gamma() { return 0x33; }
using TkFn = u32 (*)();
// A namespace-scope const has internal linkage by default; extern makes the table visible outside
// this unit, and the attribute keeps it emitted.
extern __attribute__((used)) const TkFn tk_fn_table[3] = {tk_fn_alpha, tk_fn_beta, tk_fn_gamma};
extern __attribute__((used)) const char *const tk_words[3] = {"relocated", "pointer", "table"};
__attribute__((used)) u64 tk_values[8] = {3, 1, 4, 1, 5, 9, 2, 6};
// Never written: the placement must have stored the zeros.
__attribute__((used)) u8 tk_bss_probe[16384];
// Vectors 0-31, filled at run time.
__attribute__((used, aligned(16))) u8 tk_idt[32 * 16];
}

namespace {

// Fields checked of each kind, and how many of them were wrong. The totals go into the report even
// on success, so they show how much was covered.
struct Counts {
  u64 reloc64 = 0, reloc32 = 0, inv32 = 0, fixed = 0;
  u64 bad64 = 0, bad32 = 0, badinv = 0, badfixed = 0;
};

// Counts the check whether or not it passed; bad rises just on failure.
void expect(bool ok, u64 &count, u64 &bad) {
  count++;
  if (!ok) bad++;
}

// Pointers against their PC-relative witnesses (rel[k] = target - &rel[k]).
u64 check_pointer_table(u64 ptrs, u64 rel, u32 n, Counts &c) {
  u64 bad = 0;
  for (u32 k = 0; k < n; k++) {
    // The sign extension matters because a target may lie before its witness: for k = 2, a stored
    // -0x100 means rel + 8 - 0x100.
    u64 want = rel + 4ull * k + static_cast<u64>(static_cast<s64>(read_at<s32>(rel + 4ull * k)));
    expect(read_at<u64>(ptrs + 8ull * k) == want, c.reloc64, bad);
  }
  c.bad64 += bad;
  return bad;
}

bool streq(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

// Compares every kind of relocated field with an address obtained by PC-relative means, which
// needs no adjustment between two parts of the kernel that move together. Mismatches are tallied
// by kind and reported at the end.
void check_relocations(Counts &c) {
  stage = "reloc";
  u64 text = TK_RIP_ADDR(_text), end = TK_RIP_ADDR(_end);
  if (text != high_base + tk_virt) fail("self-pointer");

  // Generated bulk: pointer tables, then the check functions they name.
  check_pointer_table(TK_RIP_ADDR(tk_gen_ptrs), TK_RIP_ADDR(tk_gen_ptr_rel), read_at<u32>(TK_RIP_ADDR(tk_gen_ptr_count)), c);
  u64 fns = TK_RIP_ADDR(tk_gen_fns), fns_rel = TK_RIP_ADDR(tk_gen_fns_rel);
  u32 nfn = read_at<u32>(TK_RIP_ADDR(tk_gen_fn_count));
  u64 abs_bad = 0, inv_bad = 0;
  for (u32 k = 0; k < nfn; k++) {
    u64 fn = read_at<u64>(fns + 8ull * k);
    u64 want = fns_rel + 4ull * k + static_cast<u64>(static_cast<s64>(read_at<s32>(fns_rel + 4ull * k)));
    expect(fn == want, c.reloc64, c.bad64);
    // A wrong pointer is counted but not called, since jumping through it would most likely end in
    // an exception and hide the remaining results.
    if (fn != want) continue;
    u64 r = reinterpret_cast<u64 (*)()>(fn)();
    // Each check function packs two failure counts: absolute fields in the low half, inverse ones
    // in the high half. A result of 0x100000002 means 2 bad absolute and 1 bad inverse field.
    abs_bad += static_cast<u32>(r);
    inv_bad += r >> 32;
  }
  // The functions return failures alone, so the number of fields they cover comes from the
  // generator's own totals.
  c.reloc32 += read_at<u32>(TK_RIP_ADDR(tk_gen_abs32_count));
  c.inv32 += read_at<u32>(TK_RIP_ADDR(tk_gen_inv32_count));
  c.bad32 += abs_bad;
  c.badinv += inv_bad;

  // Compiler-made 64-bit fields.
  const TkFn *fn_table = reinterpret_cast<const TkFn *>(TK_RIP_ADDR(tk_fn_table));
  u64 want_fn[3] = {TK_RIP_ADDR(tk_fn_alpha), TK_RIP_ADDR(tk_fn_beta), TK_RIP_ADDR(tk_fn_gamma)};
  for (int i = 0; i < 3; i++) {
    // The address is compared first; the call is made just when it matches.
    bool ok = reinterpret_cast<u64>(fn_table[i]) == want_fn[i] && fn_table[i]() == 0x11u * (i + 1);
    expect(ok, c.reloc64, c.bad64);
  }
  const char *const *words = reinterpret_cast<const char *const *>(TK_RIP_ADDR(tk_words));
  const char *want_word[3] = {"relocated", "pointer", "table"};
  for (int i = 0; i < 3; i++) {
    u64 p = reinterpret_cast<u64>(words[i]);
    // The range test comes before streq so that a stray pointer is counted as bad and not
    // followed.
    expect(p >= text && p < end && streq(words[i], want_word[i]), c.reloc64, c.bad64);
  }

  // Sign-extended 32-bit absolute references.
  u64 values = TK_RIP_ADDR(tk_values);
  for (u64 idx = 0; idx < 8; idx++) {
    u64 v;
    // The table address sits in the instruction as a 32-bit displacement that the processor
    // sign-extends. An unshifted field would read from the link address instead of where the table
    // now is.
    asm volatile("movq tk_values(,%1,8), %0" : "=r"(v) : "r"(idx));
    expect(v == read_at<u64>(values + 8 * idx), c.reloc32, c.bad32);
  }
  u64 a;
  asm("movq $tk_values, %0" : "=r"(a));
  expect(a == values, c.reloc32, c.bad32);
  // _end lies one past the image, so this covers a reference to a boundary, which belongs to no
  // object inside it.
  asm("movq $_end, %0" : "=r"(a));
  expect(a == end, c.reloc32, c.bad32);
  // A linker-script symbol that the link files under the zero-based section.
  asm("movq $__zb_load, %0" : "=r"(a));
  expect(a == TK_RIP_ADDR(__zb_load), c.reloc32, c.bad32);

  // PC-relative references to things that do not move: inverse adjustment.
  expect(TK_RIP_ADDR(tk_abs_fixed) == abs_fixed_value, c.inv32, c.badinv);
  // The instruction moves while its target stays, so the stored distance must shrink by the shift.
  // With a shift of 0x200000 and no adjustment, this would yield 0x207000 instead of 0x7000.
  expect(TK_RIP_ADDR(tk_abs_small) == abs_small_value, c.inv32, c.badinv);
  expect(TK_RIP_ADDR(tk_zb_var) == movabs_zb_var(), c.inv32, c.badinv);
  expect(TK_RIP_ADDR(__zb_start) == 0, c.inv32, c.badinv);

  // The zero-based area through its load copy.
  u64 zb = TK_RIP_ADDR(__zb_load);
  // Failing here is reported on its own and not counted as a relocation: it means the load copy or
  // the offset into it is wrong, which would also spoil the two checks that follow.
  if (read_at<u64>(zb + movabs_zb_var()) != zb_pattern) fail("zb-data");
  expect(read_at<u64>(zb + movabs_zb_self()) == text, c.reloc64, c.bad64);
  u64 pc_field = movabs_zb_pc_field();
  // The distance is taken from the field's zero-based address, not from its load copy. That
  // address stays put while _text moves, so the field has to grow by the shift.
  expect(pc_field + static_cast<u64>(static_cast<s64>(read_at<s32>(zb + pc_field))) == text, c.reloc32, c.bad32);

  // 64-bit fields naming absolute or zero-based symbols keep their values.
  u64 fixed = TK_RIP_ADDR(tk_fixed_pointers);
  // The order must match tk_fixed_pointers entry for entry. The loop's bound of 4 keeps a longer
  // table from running past this array.
  u64 want_fixed[4] = {abs_fixed_value, abs_small_value, movabs_zb_var(), movabs_zb_self()};
  u32 nfixed = read_at<u32>(TK_RIP_ADDR(tk_fixed_pointer_count));
  for (u32 i = 0; i < nfixed && i < 4; i++)
    expect(read_at<u64>(fixed + 8 * i) == want_fixed[i], c.fixed, c.badfixed);

  if (c.bad64) fail("reloc64", c.bad64);
  if (c.bad32) fail("reloc32", c.bad32);
  if (c.badinv) fail("inv32", c.badinv);
  if (c.badfixed) fail("fixed64", c.badfixed);
}

// The generated blob against the sums computed when it was generated.
void check_data() {
  stage = "data";
  u64 sums = TK_RIP_ADDR(tk_gen_blob_sums);
  // The sums table holds the number of 8-byte words, their plain sum, and the sum of the running
  // sums. The last depends on order: words 1, 2 give 3 and 4, while 2, 1 give 3 and 5.
  u64 n = read_at<u64>(sums), blob = TK_RIP_ADDR(tk_gen_blob);
  u64 s1 = 0, s2 = 0;
  for (u64 i = 0; i < n; i++) {
    s1 += read_at<u64>(blob + 8 * i);
    s2 += s1;
  }
  if (s1 != read_at<u64>(sums + 8) || s2 != read_at<u64>(sums + 16)) fail("blob");
  u64 probe = TK_RIP_ADDR(tk_bss_probe);
  for (u64 i = 0; i < sizeof tk_bss_probe; i += 8)
    if (read_at<u64>(probe + i)) {
      // One nonzero word is enough; stopping here keeps the reason from being repeated for the
      // whole probe.
      fail("bss");
      break;
    }
}

// Fills the 32 exception vectors and loads the table, reusing the current code segment. It has to
// run before the checks, or a fault in them would not reach tk_trap.
void install_traps() {
  u16 cs;
  asm("mov %%cs, %0" : "=r"(cs));
  u64 stubs = TK_RIP_ADDR(tk_trap_stubs), idt = TK_RIP_ADDR(tk_idt);
  for (u64 v = 0; v < 32; v++) {
    u64 h = stubs + 16 * v;
    // An x86-64 gate splits the handler address: bits 0-15 and 16-31 go into this word around the
    // selector, the rest into the next. 0x8e00 marks a present, ring 0 interrupt gate. Stubs and
    // gates are both 16 bytes apart, so vector 14 uses offset 224 in each.
    u64 lo = (h & 0xffff) | (u64{cs} << 16) | (u64{0x8e00} << 32) | ((h >> 16) & 0xffff) << 48;
    *reinterpret_cast<volatile u64 *>(idt + 16 * v) = lo;
    *reinterpret_cast<volatile u64 *>(idt + 16 * v + 8) = h >> 32;
  }
  // lidt reads a 2-byte limit directly followed by the 8-byte base, so padding between them would
  // break it. The limit is the last valid offset, 511 here.
  struct __attribute__((packed)) {
    u16 limit;
    u64 base;
  } idtr = {32 * 16 - 1, idt};
  asm volatile("lidt %0" ::"m"(idtr));
}

// Starts from all ones and inverts at the end; a length of zero therefore gives 0.
u32 crc32(u64 addr, u64 len) {
  u32 crc = ~0u;
  for (u64 i = 0; i < len; i++) crc = crc32_update(crc, read_at<u8>(addr + i));
  return ~crc;
}

// Reads up to limit + 1 bytes, as a string of limit characters has its terminator at index limit;
// the caller must have mapped that many. All ones means no terminator was found.
u64 cmdline_length(u64 ptr, u64 limit) {
  for (u64 i = 0; i <= limit; i++)
    if (!read_at<char>(ptr + i)) return i;
  return ~0ull;
}

struct E820Summary {
  u64 ram = 0;
  bool sane = true, kernel_in_ram = false;
};

E820Summary check_e820(const boot_params *bp, u64 phys, u64 span) {
  E820Summary s;
  unsigned n = bp->e820_entries;
  // A count beyond the table's capacity would send the loops past its end, so such a map is
  // rejected before an entry is read.
  if (n == 0 || n > E820_MAX_ENTRIES_BOOT_PARAMS) {
    s.sane = false;
    return s;
  }
  for (unsigned i = 0; i < n; i++) {
    const boot_e820_entry &e = bp->e820_table[i];
    if (e.size == 0 || e.addr + e.size < e.addr) s.sane = false;
    if (e.type == E820_TYPE_RAM) s.ram += e.size;
  }
  // The kernel's whole span must lie in usable RAM, possibly across entries.
  u64 cur = phys, end = phys + span;
  // Each step jumps to the end of a RAM entry holding cur, whatever the order of the entries. For
  // a span from 0x1000000 to 0x1800000, RAM entries ending at 0x1400000 and starting there are
  // enough; a pass without progress means a gap.
  while (cur < end) {
    bool advanced = false;
    for (unsigned i = 0; i < n; i++) {
      const boot_e820_entry &e = bp->e820_table[i];
      // Comparing the distance with the size avoids forming addr + size, which could wrap.
      if (e.type == E820_TYPE_RAM && cur >= e.addr && cur - e.addr < e.size) {
        cur = e.addr + e.size;
        advanced = true;
      }
    }
    if (!advanced) return s;
  }
  s.kernel_in_ram = true;
  return s;
}

// Checks the signature and that the first 20 bytes, the part covered by the ACPI 1.0 checksum, add
// up to zero modulo 256. They are mapped first, since the table can lie anywhere in physical
// memory.
bool rsdp_valid(u64 addr) {
  if (!tk::map_identity(addr, 20)) return false;
  const char sig[] = "RSD PTR ";
  u8 sum = 0;
  for (int i = 0; i < 8; i++)
    if (read_at<char>(addr + i) != sig[i]) return false;
  for (int i = 0; i < 20; i++) sum = static_cast<u8>(sum + read_at<u8>(addr + i));
  return sum == 0;
}

void put_key(const char *key) {
  tk::put_char(' ');
  tk::put_str(key);
  tk::put_char('=');
}

void report_boot_params(u64 bp_phys, u64 span) {
  using namespace tk;
  stage = "boot_params";
  put_key_hex("bp", bp_phys);
  if (!bp_phys) {
    fail("boot_params");
    return;
  }
  const boot_params *bp = reinterpret_cast<const boot_params *>(bp_phys);
  const setup_header &h = bp->hdr;
  if (h.header != SETUP_HEADER_MAGIC) fail("hdr");
  // Reported, not judged: some loaders (GRUB's 32-bit load command) copy the header
  // from 0x202 on and leave boot_flag zero, and the kernel proper never reads it.
  put_key_hex("boot_flag", h.boot_flag);
  if (h.version < 0x0200) fail("version");

  stage = "cmdline";
  u64 cmd = bp_cmd_line_ptr(bp);
  // Zero means the header gives no size, so 4095 is used; the cap bounds how much a huge value
  // makes us map and scan.
  u64 limit = h.cmdline_size ? h.cmdline_size : 4095;
  if (limit > 0x10000) limit = 0x10000;
  put_key("cmdline");
  if (!cmd) {
    put_quoted("", 0);
  } else if (!map_identity(cmd, limit + 1)) {
    put_quoted("", 0);
    fail("cmdline-map");
  } else {
    u64 len = cmdline_length(cmd, limit);
    if (len == ~0ull) {
      fail("cmdline-unterminated");
      // Without a terminator the first limit bytes are still printed, all of them inside the
      // mapped range.
      len = limit;
    }
    put_quoted(reinterpret_cast<const char *>(cmd), len);
  }
  put_key_hex("cmdline_ptr", cmd);

  stage = "e820";
  E820Summary e = check_e820(bp, tk_phys, span);
  put_key_dec("e820", bp->e820_entries);
  put_key_hex("ram", e.ram);
  // A bad map is reported alone: check_e820 may then have left kernel_in_ram false without having
  // looked.
  if (!e.sane || e.ram == 0) fail("e820");
  else if (!e.kernel_in_ram) fail("kernel-not-in-ram");

  put_key_hex("version", h.version);
  put_key_hex("loadflags", h.loadflags);
  put_key_hex("xloadflags", h.xloadflags);
  put_key_hex("loader", h.type_of_loader);

  stage = "rsdp";
  put_key_hex("rsdp", bp->acpi_rsdp_addr);
  // A zero address is accepted as "not provided"; a nonzero one must point to a valid structure.
  if (bp->acpi_rsdp_addr && !rsdp_valid(bp->acpi_rsdp_addr)) fail("rsdp");

  const screen_info &si = bp->screen_info;
  put_key_hex("video_isVGA", si.orig_video_isVGA);
  put_key_hex("video_mode", si.orig_video_mode);
  put_key_dec("video_cols", si.orig_video_cols);
  put_key_dec("video_lines", si.orig_video_lines);
  // The framebuffer address is split in two: a base of 0x80000000 with an extension of 0x40 makes
  // 0x4080000000.
  put_key_hex("lfb", si.lfb_base | u64{si.ext_lfb_base} << 32);
  put_key_dec("lfb_width", si.lfb_width);
  put_key_dec("lfb_height", si.lfb_height);
  put_key_dec("lfb_depth", si.lfb_depth);
  put_key_dec("edd", bp->eddbuf_entries);
  put_key_dec("mbr_sigs", bp->edd_mbr_sig_buf_entries);
  put_key_dec("alt_mem_k", bp->alt_mem_k);
  put_key_dec("secure_boot", bp->secure_boot);
  put_key_hex("cc_blob", bp->cc_blob_address);

  put_key("efi");
  u32 sig = bp->efi_info.efi_loader_signature;
  if (sig == EFI_LOADER_SIGNATURE_64) put_str("EL64");
  else if (sig == EFI_LOADER_SIGNATURE_32) put_str("EL32");
  else if (sig == 0) put_str("none");
  else put_hex(sig);
  if (sig) put_key_hex("efi_systab", bp_efi_systab(bp));

  stage = "initrd";
  u64 rd = bp_ramdisk_image(bp), rd_size = bp_ramdisk_size(bp);
  put_key_hex("initrd", rd);
  put_key_hex("initrd_size", rd_size);
  // A missing initrd is no failure. The checksum lets the reader of the report compare the loaded
  // bytes with the original file.
  if (rd && rd_size) {
    if (map_identity(rd, rd_size)) put_key_hex("initrd_crc", crc32(rd, rd_size));
    else fail("initrd-map");
  }

  stage = "setup_data";
  u64 n = 0;
  char types[128];
  u32 tlen = 0;
  // Follows a linked list whose nodes start with the next pointer, with the type at offset 8. The
  // cap of 64 ends the walk even if the list loops.
  for (u64 sd = h.setup_data; sd && n < 64; n++) {
    if (!map_identity(sd, sizeof(setup_data))) {
      fail("setup_data-map");
      break;
    }
    u32 type = read_at<u32>(sd + 8);
    // Writes the type in hex without leading zeros: 0x1f skips the shifts from 28 to 8 and gives
    // "1f". The shift == 0 case makes a type of 0 print as "0".
    for (int shift = 28; shift >= 0 && tlen + 2 < sizeof types; shift -= 4)
      if ((type >> shift) || shift == 0) types[tlen++] = "0123456789abcdef"[(type >> shift) & 0xf];
    if (tlen + 1 < sizeof types) types[tlen++] = ',';
    sd = read_at<u64>(sd);
  }
  put_key_dec("setup_data", n);
  if (tlen) {
    // Turns the last comma into the terminator.
    types[tlen - 1] = 0;
    put_key("setup_types");
    put_str(types);
  }
}

}  // namespace

// The serial port and the traps come first, so that an exception in a later check can still be
// reported. The report is one open line that each step adds to and end_line closes.
extern "C" [[noreturn]] void tk_main(u64 bp_phys) {
  tk::uart_init();
  install_traps();
  tk::begin_line();
  u64 span = TK_RIP_ADDR(_end) - TK_RIP_ADDR(_text);
  tk::put_key_hex("phys", tk_phys);
  tk::put_key_hex("virt", tk_virt);
  tk::put_key_hex("size", span);

  Counts c;
  check_relocations(c);
  check_data();
  // Bit 9 of RFLAGS is the interrupt flag, here as saved on entry.
  if (tk_entry_rflags & (1u << 9)) fail("entry-interrupts-on");
  report_boot_params(bp_phys, span);

  tk::put_key_dec("reloc64", c.reloc64);
  tk::put_key_dec("reloc32", c.reloc32);
  tk::put_key_dec("inv32", c.inv32);
  tk::put_key_dec("fixed64", c.fixed);
  // Bit 12 of CR4 selects 5-level paging.
  tk::put_key_dec("paging", tk_entry_cr4 & (1u << 12) ? 5 : 4);
  // The saved register image is a little-endian 2-byte limit followed by 8 base bytes, put
  // together bytewise because the base starts at offset 2.
  u16 idt_limit = static_cast<u16>(tk_entry_idtr[0] | tk_entry_idtr[1] << 8);
  u64 idt_base = 0;
  for (int i = 0; i < 8; i++) idt_base |= u64{tk_entry_idtr[2 + i]} << (8 * i);
  put_key("idt");
  if (idt_limit == 0 && idt_base == 0) {
    tk::put_str("empty");
  } else {
    tk::put_hex(idt_base);
    tk::put_char('/');
    tk::put_hex(idt_limit);
  }
  tk::put_key_dec("entry_if", (tk_entry_rflags >> 9) & 1);

  bool ok = why_len == 0;
  why[why_len] = 0;
  tk::end_line(ok, why);
  tk::exit_qemu(ok);
}

// Any exception during the checks: a failure report instead of a reset.
extern "C" [[noreturn]] void tk_trap(const u64 *frame) {
  u64 cr2;
  asm volatile("mov %%cr2, %0" : "=r"(cr2));
  tk::put_key_dec("trap", frame[0]);
  tk::put_key_hex("trap_error", frame[1]);
  tk::put_key_hex("trap_rip", frame[2]);
  tk::put_key_hex("trap_cr2", cr2);
  fail("exception");
  fail(stage);
  why[why_len] = 0;
  tk::end_line(false, why);
  tk::exit_qemu(false);
}
