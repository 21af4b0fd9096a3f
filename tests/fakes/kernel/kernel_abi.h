// The kernel proper's published interface versions: the export table with
// each symbol's CRC and the module_layout CRC of the record layouts. Host
// code shared by the module tooling and the harness's module loader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kernel_abi {

enum class ExportKind { func, data, percpu, thunk, static_call };

struct ExportEntry {
  const char *name;
  ExportKind kind;
  const char *prototype;
};

// The standard CRC-32 (reflected 0xEDB88320, preset and final inversion).
uint32_t crc32(const void *data, size_t len);

std::span<const ExportEntry> export_table();
const ExportEntry *find_export(std::string_view name);
uint32_t export_crc(const ExportEntry &entry);

// Sizes and member offsets of every record in kernel_records.h, as text;
// module_layout's version is its CRC-32.
std::string layout_text();
uint32_t module_layout_crc();

inline constexpr std::string_view kModuleLayout = "module_layout";

}  // namespace kernel_abi
