// Command-line front of the relocation-table generator (hosted build tool):
//   reloc_table KERNEL.elf OUT       writes the relocation table
//   reloc_table --layout KERNEL.elf  prints the layout values for the image build
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kernel_relocs.h"

namespace {

// Exit status 2 sets a wrong command line apart from the 1 that failure() returns for a file
// problem.
int usage() {
  std::fprintf(stderr, "usage: reloc_table KERNEL.elf OUT\n       reloc_table --layout KERNEL.elf\n");
  return 2;
}

int failure(const std::string &file, const std::string &message) {
  std::fprintf(stderr, "reloc_table: %s: %s\n", file.c_str(), message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) return usage();
  bool layout_only = std::string(argv[1]) == "--layout";
  // Both forms take exactly two arguments, so argc cannot tell them apart: a first argument of
  // "--layout" moves the input to argv[2] and leaves no output path.
  std::string in = layout_only ? argv[2] : argv[1];
  std::ifstream f(in, std::ios::binary);
  if (!f) return failure(in, "cannot open");
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());

  reloc_table::KernelElf elf;
  std::string error;
  if (!elf.parse(std::move(bytes), &error)) return failure(in, error);
  if (layout_only) {
    reloc_table::Layout lay;
    if (!elf.layout(&lay, &error)) return failure(in, error);
    std::printf("kernel_mem_size=0x%llx reloc_field_window=0x%llx entry=0x%llx\n",
                static_cast<unsigned long long>(lay.kernel_mem_size),
                static_cast<unsigned long long>(lay.reloc_field_window), static_cast<unsigned long long>(lay.entry));
    return 0;
  }
  reloc_table::Table table;
  if (!elf.build_table(&table, &error)) return failure(in, error);
  std::vector<uint8_t> out = reloc_table::serialize(table);
  // The table goes to OUT.tmp and gets its final name by rename, so a failed write leaves an
  // earlier OUT as it was.
  std::string tmp = std::string(argv[2]) + ".tmp";
  {
    // The inner block closes the stream before the rename below.
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char *>(out.data()), static_cast<std::streamsize>(out.size()));
    // The flush pushes out buffered bytes and also reports an earlier failed open or write, since
    // a failed stream stays failed.
    if (!o.flush()) return failure(tmp, "cannot write");
  }
  if (std::rename(tmp.c_str(), argv[2]) != 0) return failure(argv[2], "cannot write");
  return 0;
}
