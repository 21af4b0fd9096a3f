// Test support for the module and its loader: the built module file, an
// editor for altered copies (re-signed with the build's key), and a fixture
// with a fresh kernel proper and module loader. Host code (tests only).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "elf_file.h"
#include "kernel.h"
#include "module_loader.h"
#include "net_core.h"

namespace kernel_test {

std::vector<uint8_t> read_file(const std::string &path);
const std::vector<uint8_t> &signed_module();    // build/dummy.ko
const std::vector<uint8_t> &unsigned_module();  // what its signature covers
std::vector<uint8_t> resign(std::vector<uint8_t> elf);  // with the build's key

// Offsets into an unsigned module image, found through its ELF structure.
class ElfEditor {
 public:
  explicit ElfEditor(std::vector<uint8_t> elf);
  std::vector<uint8_t> &bytes() { return bytes_; }

  size_t shdr_offset(std::string_view section) const;
  const kernel_elf::Section &section(std::string_view name) const;
  size_t file_offset(std::string_view section, uint64_t offset) const;
  size_t symbol_offset(std::string_view symbol) const;       // its Elf64_Sym
  size_t symbol_name_offset(std::string_view symbol) const;  // its name string
  size_t symbol_index(std::string_view symbol) const;
  size_t section_symbol_index(std::string_view section) const;
  // The RELA entry of rela_section that patches offset of its target.
  size_t rela_offset(std::string_view rela_section, uint64_t offset) const;
  size_t version_offset(std::string_view symbol) const;  // its modversion_info
  // First occurrence of text inside section.
  size_t find_text(std::string_view section, std::string_view text) const;

  template <typename T>
  T read(size_t off) const {
    T v;
    std::memcpy(&v, bytes_.data() + off, sizeof v);
    return v;
  }
  template <typename T>
  void write(size_t off, T v) {
    std::memcpy(bytes_.data() + off, &v, sizeof v);
  }
  void write_text(size_t off, std::string_view text) { std::memcpy(bytes_.data() + off, text.data(), text.size()); }

 private:
  std::vector<uint8_t> bytes_;
  kernel_elf::ElfFile elf_;
};

// A fresh kernel proper (this thread is processor 0) and a loader trusting
// the build's certificate. Fails the test on any warning of the core.
class KernelTest : public ::testing::Test {
 protected:
  void TearDown() override;
  int load(std::string_view args = "", const std::vector<uint8_t> &image = signed_module());

  kernel::Kernel k;
  kernel::ModuleLoader loader{k, DUMMY_SIGNING_CERT_FILE};
  std::string message;
};

}  // namespace kernel_test
