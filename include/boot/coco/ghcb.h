// The GHCB page shared between an SEV-ES/SEV-SNP guest and its hypervisor:
// register save area, shared buffer and trailer, with the valid bitmap
// helpers. Layout from AMD's GHCB specification (GHCB layout, standard
// format); any environment.
#pragma once

#include <boot/types.h>
#include <boot/coco/sev_defs.h>

#include <stddef.h>

struct BOOT_PACKED ghcb_save_area {
  u8 reserved_0x000[0x0cb];
  u8 cpl;                        // 0x0cb
  u8 reserved_0x0cc[0x140 - 0x0cc];
  u64 xss;                       // 0x140
  u8 reserved_0x148[0x160 - 0x148];
  u64 dr7;                       // 0x160
  u8 reserved_0x168[0x178 - 0x168];
  u64 rip;                       // 0x178
  u8 reserved_0x180[0x1d8 - 0x180];
  u64 rsp;                       // 0x1d8
  u8 reserved_0x1e0[0x1f8 - 0x1e0];
  u64 rax;                       // 0x1f8
  u8 reserved_0x200[0x308 - 0x200];
  u64 rcx;                       // 0x308
  u64 rdx;                       // 0x310
  u64 rbx;                       // 0x318
  u8 reserved_0x320[8];
  u64 rbp;                       // 0x328
  u64 rsi;                       // 0x330
  u64 rdi;                       // 0x338
  u64 r8, r9, r10, r11, r12, r13, r14, r15;  // 0x340..0x378
  u8 reserved_0x380[0x390 - 0x380];
  u64 sw_exit_code;              // 0x390
  u64 sw_exit_info_1;            // 0x398
  u64 sw_exit_info_2;            // 0x3a0
  u64 sw_scratch;                // 0x3a8
  u8 reserved_0x3b0[0x3e8 - 0x3b0];
  u64 xcr0;                      // 0x3e8
  u8 valid_bitmap[16];           // 0x3f0
  u64 x87_state_gpa;             // 0x400
};

inline constexpr u32 GHCB_SHARED_BUF_SIZE = 2032;

struct BOOT_PACKED ghcb {
  ghcb_save_area save;                       // 0x000
  u8 reserved_save[0x800 - sizeof(ghcb_save_area)];
  u8 shared_buffer[GHCB_SHARED_BUF_SIZE];    // 0x800
  u8 reserved_0xff0[10];
  u16 protocol_version;                      // 0xffa
  u32 ghcb_usage;                            // 0xffc
};

// The valid bit of the save-area field at byte offset `off` is bit off / 8.
#define GHCB_FIELD_BIT(field) (offsetof(ghcb_save_area, field) / 8)

inline void ghcb_mark_valid(ghcb *g, size_t bit) { g->save.valid_bitmap[bit / 8] |= (u8)(1u << (bit % 8)); }
inline bool ghcb_is_valid(const ghcb *g, size_t bit) { return g->save.valid_bitmap[bit / 8] >> (bit % 8) & 1; }
inline void ghcb_clear_valid(ghcb *g) {
  for (u8 &b : g->save.valid_bitmap) b = 0;
}

// Field setters that also mark the field valid, as every GHCB exit needs.
#define GHCB_SET(g, field, value)                 \
  do {                                            \
    (g)->save.field = (value);                    \
    ghcb_mark_valid((g), GHCB_FIELD_BIT(field));  \
  } while (0)
#define GHCB_VALID(g, field) ghcb_is_valid((g), GHCB_FIELD_BIT(field))

#define GHCB_CHECK(f, off) static_assert(offsetof(ghcb_save_area, f) == (off), #f)
GHCB_CHECK(cpl, 0x0cb);
GHCB_CHECK(xss, 0x140);
GHCB_CHECK(dr7, 0x160);
GHCB_CHECK(rip, 0x178);
GHCB_CHECK(rsp, 0x1d8);
GHCB_CHECK(rax, 0x1f8);
GHCB_CHECK(rcx, 0x308);
GHCB_CHECK(rdx, 0x310);
GHCB_CHECK(rbx, 0x318);
GHCB_CHECK(rbp, 0x328);
GHCB_CHECK(rsi, 0x330);
GHCB_CHECK(rdi, 0x338);
GHCB_CHECK(r8, 0x340);
GHCB_CHECK(r15, 0x378);
GHCB_CHECK(sw_exit_code, 0x390);
GHCB_CHECK(sw_exit_info_1, 0x398);
GHCB_CHECK(sw_exit_info_2, 0x3a0);
GHCB_CHECK(sw_scratch, 0x3a8);
GHCB_CHECK(xcr0, 0x3e8);
GHCB_CHECK(valid_bitmap, 0x3f0);
GHCB_CHECK(x87_state_gpa, 0x400);
#undef GHCB_CHECK
static_assert(sizeof(ghcb_save_area) == 1032);
static_assert(offsetof(ghcb, shared_buffer) == 0x800);
static_assert(offsetof(ghcb, protocol_version) == 0xffa);
static_assert(offsetof(ghcb, ghcb_usage) == 0xffc);
static_assert(sizeof(ghcb) == 4096);
// The bit numbers the protocol fixes.
static_assert(GHCB_FIELD_BIT(rax) == 63 && GHCB_FIELD_BIT(rcx) == 97 && GHCB_FIELD_BIT(rdx) == 98 &&
              GHCB_FIELD_BIT(rbx) == 99);
static_assert(GHCB_FIELD_BIT(sw_exit_code) == 114 && GHCB_FIELD_BIT(sw_exit_info_1) == 115 &&
              GHCB_FIELD_BIT(sw_exit_info_2) == 116 && GHCB_FIELD_BIT(sw_scratch) == 117 &&
              GHCB_FIELD_BIT(xcr0) == 125);
