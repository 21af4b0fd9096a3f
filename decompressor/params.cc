// boot_params in use, and its cleaning for loaders that copied the image's
// first sector wholesale (the sentinel byte is then set). Long mode, any
// paging that maps the block; no firmware calls.
#include "decompressor/params.h"

extern "C" {
__attribute__((section(".data"))) boot_params *active_boot_params = nullptr;

const bootparams_keep_range bootparams_keep_list[BOOTPARAMS_KEEP_COUNT] = {
    {0x000, 0x40}, {0x040, 0x14}, {0x058, 0x8},  {0x060, 0x10},  {0x080, 0x10},
    {0x090, 0x10}, {0x0a0, 0x10}, {0x0b0, 0x10}, {0x1c0, 0x20},  {0x1e0, 0x4},
    {0x1e4, 0x4},  {0x1e8, 0x1},  {0x1e9, 0x1},  {0x1ea, 0x1},   {0x290, 0x40},
    {0x1ec, 0x1},  {0x1f1, 0x7b}, {0x2d0, 0xa00}, {0xd00, 0x1ec}, {0x13c, 0x4},
};

void boot_params_clean(boot_params *bp, void *scratch) {
  u8 *s = static_cast<u8 *>(scratch);
  const u8 *b = reinterpret_cast<const u8 *>(bp);
  for (u32 i = 0; i < sizeof(boot_params); i++) s[i] = 0;
  for (const auto &r : bootparams_keep_list)
    for (u32 i = 0; i < r.length; i++) s[r.offset + i] = b[r.offset + i];
  u8 *d = reinterpret_cast<u8 *>(bp);
  for (u32 i = 0; i < sizeof(boot_params); i++) d[i] = s[i];
}
}
