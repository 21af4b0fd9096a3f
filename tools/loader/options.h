// Scenario options of the test loader, parsed from its multiboot command
// line. Portable: built into the 32-bit loader and into host tests.
#pragma once

#include <boot/types.h>

struct LoaderOptions {
  u32 entry = 64;                // 32 or 64: which entry of the boot image
  u64 load_address = 0x100000;   // destination of the protected-mode part
  bool sentinel = false;         // set boot_params.sentinel, garbage in the wiped ranges
  u32 setup_data_nodes = 0;      // length of the setup_data chain to hang off the header
  u64 setup_data_address = 0;    // where the chain goes; 0 = the loader's low area
  bool cmdline_high = false;     // command line above 4 GiB through ext_cmd_line_ptr
  bool la57 = false;             // 5-level paging at the 64-bit entry
  bool rsdp = false;             // fill acpi_rsdp_addr from the BIOS area scan
  const char *cmdline = "";      // kernel command line: the text after "--"
  u32 cmdline_len = 0;
};

inline constexpr u32 LOADER_MAX_SETUP_NODES = 16;

// Parses "opt opt ... [-- kernel command line]". On failure returns false
// and points *bad at the offending word (*bad_len bytes of it).
[[nodiscard]] bool parse_loader_options(const char *text, LoaderOptions *out,
                                        const char **bad, u32 *bad_len);

// Number with an optional 0x prefix and K/M/G suffix; false when malformed
// or beyond 64 bits.
[[nodiscard]] bool parse_loader_number(const char *s, u32 len, u64 *out);
