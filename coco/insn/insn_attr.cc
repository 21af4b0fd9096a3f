// Attribute lookups of the instruction decoder: the one-byte map directly,
// every other table through the run-time filled pointer arrays. Portable,
// freestanding; reads only constant data and the arrays.
#include "coco/insn/insn_attr.h"

extern "C" {

// Zero until fill_insn_table_ptrs() runs; a missing table reads as 0.
const insn_attr_t *escape_map_table_ptrs[OPATTR_ESCAPE_ROWS][OPATTR_VARIANTS];
// The row is the group number taken from the opcode's attribute word.
const insn_attr_t *modrm_group_table_ptrs[OPATTR_GROUP_ROWS][OPATTR_VARIANTS];
const insn_attr_t *vex_map_table_ptrs[OPATTR_VEX_MAPS][OPATTR_VARIANTS];

insn_attr_t onebyte_opcode_attr(u8 opcode) { return opattr_onebyte[opcode]; }

// The first three prefix classes double as column numbers, so the class is returned unchanged.
int prefix_variant_index(u8 byte) {
  insn_attr_t cls = opattr_onebyte[byte] & OPATTR_PREFIX_CLASS;
  return cls >= PFX_OPND && cls <= PFX_REPNE ? static_cast<int>(cls) : 0;
}

insn_attr_t escaped_opcode_attr(u8 opcode, int variant, insn_attr_t escape_attr) {
  unsigned id = (escape_attr & OPATTR_ESCAPE_ID) >> OPATTR_ESCAPE_SHIFT;
  const insn_attr_t *t = escape_map_table_ptrs[id][0];
  if (!t)
    return 0;
  insn_attr_t e = t[opcode];
  // The base entry decides whether the prefix matters. Without this flag the variant is ignored;
  // with it, a missing variant table gives 0, not the base entry.
  if ((e & OPATTR_PREFIX_VARIANTS) && variant > 0 && variant < OPATTR_VARIANTS) {
    const insn_attr_t *v = escape_map_table_ptrs[id][variant];
    return v ? v[opcode] : 0;
  }
  return e;
}

insn_attr_t modrm_group_attr(u8 modrm, int variant, insn_attr_t group_attr) {
  unsigned gid = (group_attr & OPATTR_GROUP_ID) >> OPATTR_GROUP_SHIFT;
  // The group number is removed once it has been used; the opcode's other flags, such as
  // OPATTR_HAS_MODRM, survive and are merged with the member's.
  insn_attr_t base = group_attr & ~OPATTR_GROUP_ID;
  const insn_attr_t *t = modrm_group_table_ptrs[gid][0];
  if (!t)
    return base;
  // Bits 5:3 choose the member: F9 gives 7.
  unsigned reg = (modrm >> 3) & 7;
  insn_attr_t e = t[reg];
  if ((e & OPATTR_PREFIX_VARIANTS) && variant > 0 && variant < OPATTR_VARIANTS) {
    const insn_attr_t *v = modrm_group_table_ptrs[gid][variant];
    return v ? base | v[reg] : base;
  }
  return base | e;
}

insn_attr_t vex_map_opcode_attr(u8 opcode, int map, int pp) {
  if (map < 0 || map >= OPATTR_VEX_MAPS || pp < 0 || pp >= OPATTR_VARIANTS)
    return 0;
  const insn_attr_t *t = vex_map_table_ptrs[map][0];
  if (!t)
    return 0;
  insn_attr_t e = t[opcode];
  // A nonzero pp switches tables without consulting OPATTR_PREFIX_VARIANTS. A group entry is
  // returned from the base table, because modrm_group_attr applies pp later.
  if (!(e & OPATTR_GROUP_ID) && pp != 0) {
    const insn_attr_t *v = vex_map_table_ptrs[map][pp];
    return v ? v[opcode] : 0;
  }
  return e;
}

}  // extern "C"
