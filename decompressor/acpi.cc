// The ACPI RSDP for the kernel proper and the SRAT's non-hot-pluggable
// memory ranges for randomisation (ACPI Specification 6.5, sections 5.2.5,
// 5.2.7, 5.2.8 and 5.2.16). Long mode, tables read in place through the
// physical-memory seam and trusted as the firmware left them.
#include "decompressor/acpi.h"

#include <boot/hw.h>

#include "decompressor/cmdline.h"
#include "decompressor/console.h"
#include "decompressor/efi_tables.h"
#include "decompressor/params.h"
#include "decompressor/string.h"

// Only the first entries, as many as srat_collect_immovable returns, are meaningful. When it gives
// up with 0, ranges stored before that point may remain and must be ignored.
addr_range immovable_ranges[MAX_IMMOVABLE_RANGES];

namespace {
// Word in the BIOS data area that holds the real-mode segment of the extended BIOS data area.
constexpr u64 BIOS_EBDA_SEGMENT = 0x40e;
constexpr u64 EBDA_WINDOW = 0x400;
constexpr u64 BIOS_AREA_START = 0xe0000, BIOS_AREA_END = 0x100000;
constexpr unsigned RSDP_V1_LENGTH = 20, RSDP_V2_LENGTH = 36;
constexpr unsigned ACPI_HEADER_LENGTH = 36, SRAT_HEADER_LENGTH = 48;
constexpr u8 SRAT_MEMORY_AFFINITY = 1;
constexpr u32 SRAT_MEM_HOT_PLUGGABLE = 1u << 1;
// "0x" and 16 hexadecimal digits.
constexpr int RSDP_ARG_SIZE = 19;

struct BOOT_PACKED acpi_table_rsdp {
  char signature[8];
  u8 checksum;
  char oem_id[6];
  u8 revision;
  u32 rsdt_physical_address;
  u32 length;
  u64 xsdt_physical_address;
  u8 extended_checksum;
  u8 reserved[3];
};
static_assert(sizeof(acpi_table_rsdp) == 36);
static_assert(offsetof(acpi_table_rsdp, revision) == 15);
static_assert(offsetof(acpi_table_rsdp, xsdt_physical_address) == 24);

// Packing matters: proximity_domain sits at offset 2, where natural alignment would move it to 4
// and shift the fields behind it.
struct BOOT_PACKED acpi_srat_mem_affinity {
  u8 type;
  u8 length;
  u32 proximity_domain;
  u16 reserved;
  u64 base_address;
  u64 length_bytes;
  u32 reserved1;
  u32 flags;
  u64 reserved2;
};
static_assert(sizeof(acpi_srat_mem_affinity) == 40);
static_assert(offsetof(acpi_srat_mem_affinity, base_address) == 8);
static_assert(offsetof(acpi_srat_mem_affinity, flags) == 28);

// The sum wraps modulo 256; a valid ACPI structure adds up to 0.
u8 byte_sum(u64 addr, unsigned n) {
  u8 s = 0;
  for (unsigned i = 0; i < n; i++) s = (u8)(s + *phys_ptr<const u8>(addr + i));
  return s;
}

// The first checksum covers 20 bytes, including the revision at offset 15, so the revision is read
// only once it is verified. From revision 2 on, all 36 bytes must sum to 0 as well.
bool is_rsdp(u64 addr) {
  if (boot_memcmp(phys_ptr<const char>(addr), "RSD PTR ", 8)) return false;
  if (byte_sum(addr, RSDP_V1_LENGTH)) return false;
  u8 revision = *phys_ptr<const u8>(addr + offsetof(acpi_table_rsdp, revision));
  return revision < 2 || byte_sum(addr, RSDP_V2_LENGTH) == 0;
}

// The structure lies on a 16-byte boundary, so start must be a multiple of 16. The window bounds
// where a candidate starts, not where it ends.
u64 scan_for_rsdp(u64 start, u64 end) {
  for (u64 a = start; a < end; a += 16)
    if (is_rsdp(a)) return a;
  return 0;
}

u64 bios_rsdp() {
  // Segment to linear address: 0x9fc0 becomes 0x9fc00, which also gives the alignment the scan
  // needs. Values up to 0x400 are taken as no such area.
  u64 ebda = (u64)phys_read<u16>(BIOS_EBDA_SEGMENT) << 4;
  if (ebda > 0x400) {
    if (u64 r = scan_for_rsdp(ebda, ebda + EBDA_WINDOW)) return r;
  }
  return scan_for_rsdp(BIOS_AREA_START, BIOS_AREA_END);
}

// True when bits 63 to 47 are all equal. 0x800000000000 fails, since sign extension turns it into
// 0xffff800000000000.
bool canonical(u64 a) { return (u64)((s64)(a << 16) >> 16) == a; }

// "acpi_rsdp=" as a strict hexadecimal number. A value cut by the buffer or
// an address no mapping can reach counts as not given.
u64 cmdline_rsdp() {
  char val[RSDP_ARG_SIZE] = {};
  int len = cmdline_lookup_value("acpi_rsdp", val, sizeof val);
  if (len < 0 || len >= RSDP_ARG_SIZE) return 0;
  u64 addr;
  if (parse_ulong_strict(val, 16, &addr) || !canonical(addr)) return 0;
  return addr;
}

// The length must match as well as the text, so "rsdt" followed by further characters is not
// accepted.
bool acpi_option_is(const char *word, int len) {
  char arg[10] = {};
  return cmdline_lookup_value("acpi", arg, sizeof arg) == len && !boot_strncmp(arg, word, (size_t)len);
}

// The SRAT found through the XSDT (or the RSDT), or 0.
u64 find_srat(u64 rsdp) {
  acpi_table_rsdp r = phys_read<acpi_table_rsdp>(rsdp);
  u64 table;
  unsigned entry_size;
  // The XSDT has 8-byte entries and needs revision 2 or later and a non-zero address; "acpi=rsdt"
  // forces the older table with 4-byte entries.
  if (!acpi_option_is("rsdt", 4) && r.xsdt_physical_address && r.revision > 1) {
    table = r.xsdt_physical_address;
    entry_size = 8;
  } else {
    table = r.rsdt_physical_address;
    entry_size = 4;
  }
  if (!table) return 0;
  u32 len = phys_read<u32>(table + 4);
  // Requires room for one entry, which also keeps the subtraction below from wrapping. An XSDT of
  // 92 bytes has (92 - 36) / 8 = 7 entries.
  if (len < ACPI_HEADER_LENGTH + entry_size) return 0;
  u32 entries = (len - ACPI_HEADER_LENGTH) / entry_size;
  for (u32 i = 0; i < entries; i++) {
    u64 at = table + ACPI_HEADER_LENGTH + (u64)i * entry_size;
    u64 t = entry_size == 8 ? phys_read<u64>(at) : phys_read<u32>(at);
    if (t && !boot_memcmp(phys_ptr<const char>(t), "SRAT", 4)) return t;
  }
  return 0;
}
}  // namespace

// The boot loader's address wins, then the EFI tables with the ACPI 2.0 entry before the older
// one. The BIOS areas are the last resort, even on an EFI boot that lists neither.
u64 rsdp_lookup() {
  const boot_params *bp = active_boot_params;
  if (bp->acpi_rsdp_addr) return bp->acpi_rsdp_addr;
  if (bootparams_efi_kind(bp) != EFI_KIND_NONE) {
    if (!bootparams_efi_systab(bp)) boot_fatal("EFI support advertised, but unable to locate system table.");
    u64 tables;
    u32 count;
    if (bootparams_efi_config_tables(bp, &tables, &count) || !tables) boot_fatal("EFI config table not found.");
    if (u64 r = efi_config_lookup(bp, tables, count, ACPI_20_TABLE_GUID)) return r;
    if (u64 r = efi_config_lookup(bp, tables, count, ACPI_TABLE_GUID)) return r;
  }
  return bios_rsdp();
}

int srat_collect_immovable() {
  if (acpi_option_is("off", 3)) return 0;
  // The command line overrides boot_params. No search is made here, so without either address
  // placement stays unrestricted.
  u64 rsdp = cmdline_rsdp();
  if (!rsdp) rsdp = active_boot_params->acpi_rsdp_addr;
  if (!rsdp) return 0;
  u64 srat = find_srat(rsdp);
  if (!srat) return 0;

  u64 end = srat + phys_read<u32>(srat + 4);
  // Stays below the array size at each store, because reaching the limit returns at once. A table
  // that fills all 2048 slots therefore counts as no restriction.
  unsigned n = 0;
  // The bound guarantees that the type and length bytes of the next entry lie inside the table.
  for (u64 p = srat + SRAT_HEADER_LENGTH; p + 2 < end;) {
    u8 type = phys_read<u8>(p), len = phys_read<u8>(p + 1);
    // A zero length would keep p in place forever; the ranges found so far are dropped with it.
    if (!len) return 0;
    if (type == SRAT_MEMORY_AFFINITY) {
      acpi_srat_mem_affinity ma = phys_read<acpi_srat_mem_affinity>(p);
      if (!(ma.flags & SRAT_MEM_HOT_PLUGGABLE) && ma.length_bytes)
        immovable_ranges[n++] = {ma.base_address, ma.length_bytes};
      // A table this large is not trusted to restrict placement.
      if (n == MAX_IMMOVABLE_RANGES) return 0;
    }
    p += len;
  }
  return (int)n;
}
