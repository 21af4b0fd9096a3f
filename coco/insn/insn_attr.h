// Opcode attribute words of the x86 instruction decoder and the lookups
// through the table-pointer arrays. Portable; the tables are constant data,
// the pointer arrays are filled at run time (the image has no relocations).
#pragma once

#include <boot/types.h>

using insn_attr_t = u32;

// Attribute word layout (bits 24 and 26-31 are unused).
inline constexpr insn_attr_t OPATTR_PREFIX_CLASS = 0x1fu;       // one-byte map: prefix class 1-16
inline constexpr insn_attr_t OPATTR_ESCAPE_ID = 0x3u << 5;      // 1: 0F, 2: 0F 38, 3: 0F 3A
inline constexpr insn_attr_t OPATTR_GROUP_ID = 0x1fu << 7;      // ModRM group 1-27
inline constexpr insn_attr_t OPATTR_IMM_KIND = 0x7u << 12;
inline constexpr insn_attr_t OPATTR_HAS_MODRM = 1u << 15;
inline constexpr insn_attr_t OPATTR_FORCE_64 = 1u << 16;
inline constexpr insn_attr_t OPATTR_SECOND_IMM8 = 1u << 17;
inline constexpr insn_attr_t OPATTR_MEM_OFFSET = 1u << 18;
inline constexpr insn_attr_t OPATTR_PREFIX_VARIANTS = 1u << 19;
inline constexpr insn_attr_t OPATTR_VEX_ALLOWED = 1u << 20;
inline constexpr insn_attr_t OPATTR_VEX_REQUIRED = 1u << 21;
inline constexpr insn_attr_t OPATTR_EVEX_REQUIRED = 1u << 22;
inline constexpr insn_attr_t OPATTR_NOT_WITH_REX2 = 1u << 23;
inline constexpr insn_attr_t OPATTR_PP66_16BIT = 1u << 25;

inline constexpr int OPATTR_ESCAPE_SHIFT = 5;
inline constexpr int OPATTR_GROUP_SHIFT = 7;
inline constexpr int OPATTR_IMM_SHIFT = 12;

// Prefix classes (OPATTR_PREFIX_CLASS).
enum : u8 {
  PFX_OPND = 1, PFX_REP = 2, PFX_REPNE = 3, PFX_LOCK = 4,
  PFX_CS = 5, PFX_DS = 6, PFX_ES = 7, PFX_FS = 8, PFX_GS = 9, PFX_SS = 10,
  PFX_ADDR = 11, PFX_REX = 12, PFX_VEX2 = 13, PFX_VEX3 = 14, PFX_EVEX = 15, PFX_REX2 = 16,
};

// Immediate kinds (OPATTR_IMM_KIND >> OPATTR_IMM_SHIFT).
enum : u8 {
  IMM_NONE = 0, IMM_B = 1, IMM_W = 2, IMM_D = 3, IMM_Q = 4, IMM_PTR = 5, IMM_Z = 6, IMM_V = 7,
};

inline constexpr int OPATTR_ESCAPE_ROWS = 4;
inline constexpr int OPATTR_GROUP_ROWS = 32;
inline constexpr int OPATTR_VEX_MAPS = 32;
inline constexpr int OPATTR_VARIANTS = 4;

extern "C" {

// The one-byte map, read directly.
extern const insn_attr_t opattr_onebyte[256];

// Every other table is reached through these; [row][variant or pp].
extern const insn_attr_t *escape_map_table_ptrs[OPATTR_ESCAPE_ROWS][OPATTR_VARIANTS];
extern const insn_attr_t *modrm_group_table_ptrs[OPATTR_GROUP_ROWS][OPATTR_VARIANTS];
extern const insn_attr_t *vex_map_table_ptrs[OPATTR_VEX_MAPS][OPATTR_VARIANTS];

// Fills the three pointer arrays (always the same 71 slots). Called by the
// GHCB set-up before the first decode that needs more than the one-byte map.
void fill_insn_table_ptrs();

insn_attr_t onebyte_opcode_attr(u8 opcode);
// 1 for 66, 2 for F3, 3 for F2, 0 for any other byte.
int prefix_variant_index(u8 byte);
insn_attr_t escaped_opcode_attr(u8 opcode, int variant, insn_attr_t escape_attr);
insn_attr_t modrm_group_attr(u8 modrm, int variant, insn_attr_t group_attr);
insn_attr_t vex_map_opcode_attr(u8 opcode, int map, int pp);

}  // extern "C"
