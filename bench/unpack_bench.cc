// Benchmark (not a test): unpacking, placement and relocation of the large
// test payload against plain one-shot decoding of the same frame by the
// system's Zstandard library. Prints MB/s of both and their ratio.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "decompressor/unpack.h"
#include "fakes/cpu/fake_cpu.h"

namespace {
// Handed to unpack_payload as its error callback, so the reason for a failure reaches stderr
// before main returns 1.
void fail(const char *m) { std::fprintf(stderr, "unpack failed: %s\n", m); }
}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PAYLOAD.bin UNPACKED_SIZE FIELD_WINDOW [ROUNDS]\n", argv[0]);
    return 2;
  }
  std::ifstream f(argv[1], std::ios::binary);
  std::vector<u8> frame{std::istreambuf_iterator<char>(f), {}};
  // Base 0 lets the sizes be given in decimal or, with a 0x prefix, in hexadecimal.
  const u32 unpacked = (u32)std::strtoul(argv[2], nullptr, 0);
  const u64 window = std::strtoull(argv[3], nullptr, 0);
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;

  // RTLD_DEEPBIND makes the library look up its own symbols first, so that its internal calls
  // cannot bind to functions of the same name in this program.
  void *lib = dlopen("libzstd.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
  if (!lib) {
    std::fprintf(stderr, "cannot load the system libzstd: %s\n", dlerror());
    return 1;
  }
  using decompress_fn = size_t (*)(void *, size_t, const void *, size_t);
  auto sys_decompress = reinterpret_cast<decompress_fn>(dlsym(lib, "ZSTD_decompress"));

  constexpr u64 kOut = 0x1000000;
  u8 *out = fake_cpu().map_phys(kOut, unpacked + 0x200000);
  kernel_payload pl{frame.data(), (u32)frame.size(), unpacked, window};
  using clock = std::chrono::steady_clock;
  // Each side keeps its fastest round, which filters out scheduling noise; the huge start values
  // lose to the first measurement.
  double best_ours = 1e9, best_sys = 1e9;
  for (int r = 0; r < rounds; r++) {
    auto t0 = clock::now();
    if (unpack_payload(pl, kOut, 0x1000000 + 0x4200000, fail) == ~0ull) return 1;
    auto t1 = clock::now();
    // The last four bytes of the file are held back because ZSTD_decompress rejects input that
    // continues after the frame with something that is not a frame. Its error codes are huge
    // size_t values, so the comparison with the unpacked size below catches them too.
    size_t n = sys_decompress(out, unpacked, frame.data(), frame.size() - 4);
    auto t2 = clock::now();
    if (n != unpacked) return 1;
    best_ours = std::min(best_ours, std::chrono::duration<double>(t1 - t0).count());
    best_sys = std::min(best_sys, std::chrono::duration<double>(t2 - t1).count());
  }
  const double mb = unpacked / 1e6;
  std::printf("payload: %zu bytes packed, %u bytes unpacked\n", frame.size(), unpacked);
  std::printf("unpack_and_place_kernel: %8.1f MB/s\n", mb / best_ours);
  std::printf("system ZSTD_decompress:  %8.1f MB/s\n", mb / best_sys);
  // Times are inverse to speeds, so system time over our time gives our speed relative to the
  // system's: 2 ms against 4 ms prints 0.500.
  std::printf("ratio (ours / system):   %8.3f\n", best_sys / best_ours);
  return 0;
}
