// The built image's real payload, decoded in place exactly as the start-up
// head lays it out (frame at output + init_size - image extent +
// payload_offset), then placed and relocated at a non-zero virtual shift.
// Proves that the init_size headroom holds for the decoder version built.
#include <gtest/gtest.h>

#include <boot/elf.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "decompressor/unpack.h"
#include "fakes/cpu/fake_cpu.h"

namespace {

std::vector<u8> read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

std::map<std::string, u64> read_keys(const std::string &path) {
  std::map<std::string, u64> m;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = std::stoull(line.substr(eq + 1), nullptr, 0);
  }
  return m;
}

std::string last_error;
void record_error(const char *m) { last_error = m; }

// Decodes `payload` in place below an image of `extent` bytes whose payload
// starts at `payload_offset`, with init_size given by the image's rule, and
// checks every LOAD segment and every relocated field against the kernel
// proper's own bytes and relocation table.
void unpack_in_place(const std::string &dir, u64 extent_without_payload, u64 payload_offset) {
  auto payload = read_file(dir + "/payload.bin");
  auto kernel = read_file(dir + "/kernel.stripped");
  auto relocs = read_file(dir + "/kernel.reloc_table");
  auto info = read_keys(dir + "/payload.info");
  ASSERT_FALSE(payload.empty());
  const u64 unpacked = info["unpacked"], window = info["reloc_field_window"];
  const u64 extent = (extent_without_payload + payload.size() + 0xfff) & ~0xfffull;
  u64 headroom = (unpacked + unpacked / 256 + 0x20000 - payload.size() + 0xfff) & ~0xfffull;
  const u64 init_size = std::max<u64>(info["kernel_mem_size"], extent + headroom);

  fake_cpu().reset();
  constexpr u64 kOut = 0x1000000;
  u8 *out = fake_cpu().map_phys(kOut, init_size);
  u8 *frame = out + init_size - extent + payload_offset;
  std::memcpy(frame, payload.data(), payload.size());
  heap_start = heap_limit = heap_next = 0;

  const u64 virt = 0x1000000 + 0x1e00000, delta = virt - 0x1000000;
  kernel_payload pl{frame, (u32)payload.size(), (u32)unpacked, window};
  last_error.clear();
  u64 entry = unpack_payload(pl, kOut, virt, record_error);
  ASSERT_EQ(last_error, "");
  elf64_hdr eh;
  std::memcpy(&eh, kernel.data(), sizeof eh);
  EXPECT_EQ(entry, eh.e_entry - 0x1000000);

  // Fields that relocation changed, with the change each must show.
  std::map<u64, std::pair<int, s64>> fields;  // offset from output -> (width, change)
  size_t pos = relocs.size() - 4;
  auto next = [&] {
    s32 e;
    std::memcpy(&e, &relocs[pos], 4);
    pos -= 4;
    return e;
  };
  for (s32 e; (e = next()) != 0;) fields[(u64)((s64)e + 0x7f000000)] = {4, (s64)delta};
  for (s32 e; (e = next()) != 0;) fields[(u64)((s64)e + 0x7f000000)] = {4, -(s64)delta};
  for (s32 e; (e = next()) != 0;) fields[(u64)((s64)e + 0x7f000000)] = {8, (s64)delta};
  ASSERT_EQ(pos + 4, 0u) << "relocation lists do not fill the table exactly";

  size_t checked = 0;
  for (u32 i = 0; i < eh.e_phnum; i++) {
    elf64_phdr ph;
    std::memcpy(&ph, &kernel[eh.e_phoff + i * sizeof ph], sizeof ph);
    if (ph.p_type != PT_LOAD) continue;
    const u64 dst = ph.p_paddr - 0x1000000;
    std::vector<u8> want(kernel.begin() + ph.p_offset, kernel.begin() + ph.p_offset + ph.p_filesz);
    for (auto it = fields.lower_bound(dst); it != fields.end() && it->first < dst + ph.p_filesz; ++it) {
      u8 *w = &want[it->first - dst];
      if (it->second.first == 4) {
        u32 v;
        std::memcpy(&v, w, 4);
        v += (u32)it->second.second;
        std::memcpy(w, &v, 4);
      } else {
        u64 v;
        std::memcpy(&v, w, 8);
        v += (u64)it->second.second;
        std::memcpy(w, &v, 8);
      }
      checked++;
    }
    ASSERT_EQ(std::memcmp(out + dst, want.data(), want.size()), 0) << "segment " << i << " differs";
  }
  EXPECT_EQ(checked, fields.size()) << "relocated fields outside every LOAD segment";
}

void unpack_built_image(const std::string &dir) {
  auto lay = read_keys(dir + "/layout.txt");
  if (!lay.count("image_extent")) GTEST_SKIP() << dir << " not built";
  unpack_in_place(dir + "/payload", lay["image_extent"] - lay["payload_length"], lay["payload_offset"]);
}

TEST(InPlace, BuiltImagePayload) { unpack_built_image(BOOT_BINARY_DIR "/image/bootimage"); }

TEST(InPlace, LargeImagePayload) { unpack_built_image(BOOT_BINARY_DIR "/image/bootimage_large"); }

}  // namespace
