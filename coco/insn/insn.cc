// The x86 instruction decoder: lazy stages that split one instruction of
// 32- or 64-bit code into its parts, driven by the attribute tables.
// Portable and freestanding: no allocation, no recursion, no globals
// written, and no byte at or after end_kaddr is ever read.
#include "coco/insn/insn.h"

namespace {

// 0F 0B followed by "xen" or "zul": the hypervisor's emulate prefixes.
constexpr u8 emulate_prefix_sequences[2][5] = {
    {0x0f, 0x0b, 0x78, 0x65, 0x6e},
    {0x0f, 0x0b, 0x7a, 0x75, 0x6c},
};

// Compares the bytes left with n instead of forming next_byte + n, which could point beyond the
// buffer. Each peek and each take_signed relies on an earlier call of this that covers its
// furthest byte.
bool have(const insn *in, int n) { return in->end_kaddr - in->next_byte >= n; }

// Does no bounds check of its own: the caller must have established have(in, at + 1) or more.
u8 peek(const insn *in, int at) { return in->next_byte[at]; }

// Takes n (1, 2 or 4) bytes, little-endian, sign-extended to 32 bits.
insn_value_t take_signed(insn *in, int n) {
  // Unchecked as well; read_field tests the length first. The byte 80 gives -128, and the bytes 01
  // 82 give 0x8201, which is -32255 as a signed 16-bit value.
  const insn_byte_t *p = in->next_byte;
  in->next_byte += n;
  if (n == 1)
    return static_cast<s8>(p[0]);
  if (n == 2)
    return static_cast<s16>(static_cast<u16>(p[0] | p[1] << 8));
  // Each byte is widened to u32 before the shift, since a promoted int would overflow when a top
  // byte of 80 or more moves up by 24 bits.
  return static_cast<insn_value_t>(static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 |
                                   static_cast<u32>(p[2]) << 16 | static_cast<u32>(p[3]) << 24);
}

// Reads n bytes into a field; -61 without advancing when they are not there.
int read_field(insn *in, insn_field *f, int n) {
  if (!have(in, n))
    return INSN_ERR_NODATA;
  // Leaves `got` alone: the calling stage sets it only when all its fields are complete, so a
  // stage that fails halfway is not taken for finished.
  f->value = take_signed(in, n);
  f->nbytes = static_cast<u8>(n);
  return 0;
}

unsigned prefix_class(u8 byte) { return onebyte_opcode_attr(byte) & OPATTR_PREFIX_CLASS; }

// Depends on the numbering of the PFX_ values: 1 to 11 are the operand-size, repeat, lock, segment
// and address-size prefixes. REX, REX2, VEX and EVEX lie above and are handled separately after
// the loop in scan_prefixes.
bool is_legacy_prefix(unsigned cls) { return cls >= PFX_OPND && cls <= PFX_ADDR; }

// pp of the VEX/EVEX prefix: VEX2 keeps it in its second byte, VEX3 and
// EVEX in their third.
int vex_pp(const insn *in) {
  return (in->vex_prefix.bytes[0] == 0xc5 ? in->vex_prefix.bytes[1] : in->vex_prefix.bytes[2]) & 3;
}

// The last legacy prefix alone picks the table variant. 66 followed by F3 selects the F3 variant,
// and 66 followed by the segment prefix 2E selects none, because scan_prefixes leaves the last one
// in bytes[3].
int legacy_variant(const insn *in) { return prefix_variant_index(in->prefixes.bytes[3]); }

// Fewer than five bytes left is no error here: the bytes 0F 0B then go on to be decoded as an
// opcode. A skipped sequence still counts in the final length, which is measured from kaddr.
void skip_emulate_prefix(insn *in) {
  if (!have(in, 5))
    return;
  for (const auto &seq : emulate_prefix_sequences) {
    bool match = true;
    for (int i = 0; i < 5; i++)
      match = match && peek(in, i) == seq[i];
    if (match) {
      in->next_byte += 5;
      in->emulate_prefix_size = 5;
      return;
    }
  }
}

}  // namespace

extern "C" {

// A negative length becomes an empty buffer, on which the first stage returns INSN_ERR_NODATA. The
// memset matters for reuse of the structure, because the stages take a leftover `got` or `length`
// for finished work.
void decoder_reset(insn *in, const void *buf, int len, int x86_64) {
  int n = len > INSN_MAX_LENGTH ? INSN_MAX_LENGTH : len;
  if (n < 0)
    n = 0;
  __builtin_memset(in, 0, sizeof(*in));
  in->kaddr = in->next_byte = static_cast<const insn_byte_t *>(buf);
  in->end_kaddr = in->kaddr + n;
  // Sizes that hold without prefixes: operands are 4 bytes in both modes, addresses 8 or 4. Later
  // stages adjust them, so they are final only after fetch_modrm.
  in->opnd_bytes = 4;
  in->x86_64 = x86_64 ? 1 : 0;
  in->addr_bytes = x86_64 ? 8 : 4;
}

int decode_instruction(insn *in, const void *buf, int len, insn_mode mode) {
  // Any mode value other than the two 64-bit ones decodes as 32-bit code.
  decoder_reset(in, buf, len, mode == INSN_MODE_64 || mode == INSN_MODE_KERN);
  int r = finish_length(in);
  if (r)
    return r;
  if (!in->opcode.got || !in->modrm.got || !in->sib.got || !in->displacement.got || !in->immediate.got)
    return INSN_ERR_INVALID;
  return 0;
}

// Takes the prefixes in the order the processor demands: emulate sequence, legacy prefixes, REX or
// REX2, then VEX or EVEX. pf.got is set last, so each early return leaves the stage marked as not
// done.
int scan_prefixes(insn *in) {
  insn_field &pf = in->prefixes;
  if (pf.got)
    return 0;
  skip_emulate_prefix(in);

  if (!have(in, 1))
    return INSN_ERR_NODATA;
  u8 b = peek(in, 0);
  unsigned cls = prefix_class(b);
  u8 last = 0;
  int stored = 0;
  // A repeated prefix advances the cursor and nbytes but is neither stored nor applied again;
  // toggling a size twice would undo it.
  while (is_legacy_prefix(cls)) {
    bool repeat = false;
    for (int i = 0; i < stored; i++)
      repeat = repeat || pf.bytes[i] == b;
    if (!repeat) {
      // A fifth distinct prefix is left for the opcode stage.
      if (stored == 4)
        break;
      pf.bytes[stored++] = b;
      // The XOR switches between the two sizes of the mode: 8 ^ 12 = 4 in 64-bit code and 4 ^ 6 =
      // 2 in 32-bit code. The operand size goes from 4 to 2 in the same way.
      if (cls == PFX_ADDR)
        in->addr_bytes ^= in->x86_64 ? 12 : 6;
      else if (cls == PFX_OPND)
        in->opnd_bytes ^= 6;
    }
    in->next_byte++;
    pf.nbytes++;
    last = b;
    // A prefix cannot end an instruction, so running out of bytes here is an error even though the
    // prefix itself was read.
    if (!have(in, 1))
      return INSN_ERR_NODATA;
    b = peek(in, 0);
    cls = prefix_class(b);
  }

  // bytes[3] holds the last prefix taken; with four distinct prefixes it
  // trades places with the one it displaces.
  if (last && last != pf.bytes[3]) {
    // For 66 2E F3 67 2E the slots hold 66 2E F3 67 and the last prefix is 2E. Its old slot
    // receives 67, giving 66 67 F3 2E, so no prefix is lost. With fewer than four distinct ones
    // bytes[3] is still zero and simply receives a copy.
    if (pf.bytes[3]) {
      for (int i = 0; i < 4; i++)
        if (pf.bytes[i] == last)
          pf.bytes[i] = pf.bytes[3];
    }
    pf.bytes[3] = last;
  }

  // Skipped in 32-bit code, where 40 to 4F are INC and DEC and D5 is AAD. Only one REX is taken,
  // and it must come directly before the opcode or a VEX or EVEX prefix.
  if (in->x86_64) {
    if (!have(in, 1))
      return INSN_ERR_NODATA;
    b = peek(in, 0);
    cls = prefix_class(b);
    if (cls == PFX_REX) {
      in->rex_prefix.value = b;
      in->rex_prefix.nbytes = 1;
      in->next_byte++;
      // Bit 3 is W. It is applied after the legacy prefixes and therefore wins over 66.
      if (b & 8)
        in->opnd_bytes = 8;
    } else if (cls == PFX_REX2) {
      if (!have(in, 2))
        return INSN_ERR_NODATA;
      u8 payload = peek(in, 1);
      in->rex_prefix.bytes[0] = b;
      in->rex_prefix.bytes[1] = payload;
      in->rex_prefix.nbytes = 2;
      in->next_byte += 2;
      if (payload & 8)
        in->opnd_bytes = 8;
      // Nothing after REX2 is a prefix.
      in->rex_prefix.got = 1;
      // Marked done with a value of zero, which sends fetch_opcode past its VEX branch to the REX2
      // one.
      in->vex_prefix.got = 1;
      pf.got = 1;
      return 0;
    }
  }
  in->rex_prefix.got = 1;

  if (!have(in, 1))
    return INSN_ERR_NODATA;
  b = peek(in, 0);
  cls = prefix_class(b);
  if (cls == PFX_VEX2 || cls == PFX_VEX3 || cls == PFX_EVEX) {
    // The second byte is needed in 32-bit code too, because it decides between a VEX or EVEX
    // prefix and LDS, LES or BOUND.
    if (!have(in, 2))
      return INSN_ERR_NODATA;
    u8 b1 = peek(in, 1);
    // In 32-bit code LDS, LES and BOUND share these bytes; their ModRM
    // byte cannot have both top bits set.
    if (in->x86_64 || b1 >= 0xc0) {
      insn_field &vp = in->vex_prefix;
      if (cls == PFX_VEX2) {
        vp.bytes[0] = b;
        vp.bytes[1] = b1;
        // Fills in the third byte that the short form lacks, with pp in the same low bits as in
        // VEX3. Bit 7 is cleared because it means R in this byte but W in a VEX3 third byte.
        // nbytes stays 2, so the cursor moves only over real bytes.
        vp.bytes[2] = b1 & 0x7f;
        vp.nbytes = 2;
      } else if (cls == PFX_VEX3) {
        if (!have(in, 3))
          return INSN_ERR_NODATA;
        vp.bytes[0] = b;
        vp.bytes[1] = b1;
        vp.bytes[2] = peek(in, 2);
        vp.nbytes = 3;
        // W widens the operand only in 64-bit code; in 32-bit code the size stays as the legacy
        // prefixes left it.
        if (in->x86_64 && (vp.bytes[2] & 0x80))
          in->opnd_bytes = 8;
      } else {
        if (!have(in, 4))
          return INSN_ERR_NODATA;
        vp.bytes[0] = b;
        vp.bytes[1] = b1;
        vp.bytes[2] = peek(in, 2);
        vp.bytes[3] = peek(in, 3);
        vp.nbytes = 4;
        if (in->x86_64 && (vp.bytes[2] & 0x80))
          in->opnd_bytes = 8;
      }
      in->next_byte += vp.nbytes;
    }
  }
  in->vex_prefix.got = 1;
  pf.got = 1;
  return 0;
}

// Reads the opcode bytes and looks up the attribute word that steers all later stages. Invalid
// encodings clear attr and leave `got` at 0.
int fetch_opcode(insn *in) {
  insn_field &op = in->opcode;
  if (op.got)
    return 0;
  // scan_prefixes has no failure other than INSN_ERR_NODATA, so its result need not be passed on.
  if (scan_prefixes(in))
    return INSN_ERR_NODATA;
  if (!have(in, 1))
    return INSN_ERR_NODATA;
  u8 b = peek(in, 0);
  in->next_byte++;
  op.bytes[0] = b;
  op.nbytes = 1;

  // A nonzero value means a prefix was stored, as its first byte is C5, C4 or 62.
  if (in->vex_prefix.value) {
    const insn_field &vp = in->vex_prefix;
    int map, pp;
    bool w;
    if (vp.bytes[0] == 0xc5) {
      // The two-byte form has no map or W field: it implies map 1, the 0F opcodes, with W clear.
      map = 1;
      pp = vp.bytes[1] & 3;
      w = false;
    } else {
      // VEX3 has five map bits and EVEX three. C4 E2 78 gives map E2 & 1F = 2, pp 78 & 3 = 0 and W
      // clear.
      map = vp.bytes[0] == 0xc4 ? vp.bytes[1] & 0x1f : vp.bytes[1] & 7;
      pp = vp.bytes[2] & 3;
      w = vp.bytes[2] & 0x80;
    }
    in->attr = vex_map_opcode_attr(b, map, pp);
    // pp 1 stands for a 66 prefix. In 62 F4 7D the third byte has pp 1 and bit 7 clear, so an
    // entry with this flag gets 2-byte operands.
    if ((in->attr & OPATTR_PP66_16BIT) && pp == 1 && !w)
      in->opnd_bytes = 2;
    if ((in->attr & OPATTR_EVEX_REQUIRED) && vp.bytes[0] != 0x62) {
      in->attr = 0;
      return INSN_ERR_INVALID;
    }
    // Also rejects unknown maps and missing tables, whose attribute reads as 0. A group entry
    // passes for now, since only the ModRM byte shows which member is meant; fetch_modrm makes the
    // check up.
    if (!(in->attr & (OPATTR_VEX_ALLOWED | OPATTR_GROUP_ID))) {
      in->attr = 0;
      return INSN_ERR_INVALID;
    }
  } else if (in->rex_prefix.nbytes == 2) {
    // REX2 names map 0 or map 1 in its M0 bit; no escape byte follows.
    if (in->rex_prefix.bytes[1] & 0x80)
      in->attr = escaped_opcode_attr(b, legacy_variant(in), onebyte_opcode_attr(0x0f));
    else
      in->attr = onebyte_opcode_attr(b);
  } else {
    in->attr = onebyte_opcode_attr(b);
    // The tables allow at most two escape bytes (0F, then 38 or 3A).
    while ((in->attr & OPATTR_ESCAPE_ID) && op.nbytes < 3) {
      // Each escape byte's own attribute names the next table: 0F leads to the 0F table, whose
      // entry for 38 leads to the 0F 38 table. An unfilled table yields 0 and ends the loop.
      if (!have(in, 1))
        return INSN_ERR_NODATA;
      b = peek(in, 0);
      in->next_byte++;
      op.bytes[op.nbytes++] = b;
      in->attr = escaped_opcode_attr(b, legacy_variant(in), in->attr);
    }
    // The encoding exists only with a VEX or EVEX prefix, and this branch has neither.
    if (in->attr & (OPATTR_VEX_REQUIRED | OPATTR_EVEX_REQUIRED)) {
      in->attr = 0;
      return INSN_ERR_INVALID;
    }
  }
  op.got = 1;
  return 0;
}

int fetch_modrm(insn *in) {
  if (in->modrm.got)
    return 0;
  int r = fetch_opcode(in);
  if (r)
    return r;
  if (in->attr & OPATTR_HAS_MODRM) {
    if (!have(in, 1))
      return INSN_ERR_NODATA;
    u8 m = peek(in, 0);
    in->next_byte++;
    in->modrm.value = m;
    in->modrm.nbytes = 1;
    if (in->attr & OPATTR_GROUP_ID) {
      bool vex = in->vex_prefix.value != 0;
      // The result replaces attr, so later stages see the flags of the group member: it can add an
      // immediate or force 64-bit operands. The variant comes from pp under VEX and from the last
      // legacy prefix otherwise.
      in->attr = modrm_group_attr(m, vex ? vex_pp(in) : legacy_variant(in), in->attr);
      if (vex && !(in->attr & OPATTR_VEX_ALLOWED)) {
        in->attr = 0;
        return INSN_ERR_INVALID;
      }
    }
  }
  // Comes after the group lookup because the flag can belong to one member of a group, such as FF
  // /2 (near CALL). It overrides 66, so 66 50 in 64-bit code has 8-byte operands.
  if (in->x86_64 && (in->attr & OPATTR_FORCE_64))
    in->opnd_bytes = 8;
  in->modrm.got = 1;
  return 0;
}

int fetch_sib(insn *in) {
  if (in->sib.got)
    return 0;
  int r = fetch_modrm(in);
  if (r)
    return r;
  // 16-bit addressing has no SIB byte; there rm 4 is an ordinary register form.
  if (in->modrm.nbytes && in->addr_bytes != 2) {
    u8 m = static_cast<u8>(in->modrm.value);
    // rm 4 with a memory mode announces a SIB byte: 04 is mod 0, rm 4 and has one, C4 is mod 3 and
    // names a register.
    if ((m >> 6) != 3 && (m & 7) == 4) {
      if (!have(in, 1))
        return INSN_ERR_NODATA;
      in->sib.value = peek(in, 0);
      in->sib.nbytes = 1;
      in->next_byte++;
    }
  }
  in->sib.got = 1;
  return 0;
}

int fetch_displacement(insn *in) {
  if (in->displacement.got)
    return 0;
  int r = fetch_sib(in);
  if (r)
    return r;
  if (in->modrm.nbytes) {
    u8 m = static_cast<u8>(in->modrm.value);
    // mod 1 means one byte and mod 3 none. Mod 2 means a full displacement, as does mod 0 where
    // the base is replaced by an address: rm 6 with 16-bit addressing, otherwise rm 5 or a SIB
    // base of 5. For 8B 04 25, mod is 0 and 25 & 7 = 5, so four bytes follow.
    unsigned mod = m >> 6, rm = m & 7;
    int n = 0;
    if (mod == 1)
      n = 1;
    else if (in->addr_bytes == 2)
      n = (mod == 2 || (mod == 0 && rm == 6)) ? 2 : 0;
    else if (mod == 2 || (mod == 0 && rm == 5) || (mod == 0 && in->sib.nbytes && (in->sib.value & 7) == 5))
      n = 4;
    if (n) {
      r = read_field(in, &in->displacement, n);
      if (r)
        return r;
    }
  }
  in->displacement.got = 1;
  return 0;
}

int fetch_immediates(insn *in) {
  if (in->immediate.got)
    return 0;
  int r = fetch_displacement(in);
  if (r)
    return r;
  if (in->attr & OPATTR_MEM_OFFSET) {
    // The offset follows the address size, not the operand size, and an 8-byte one fills two
    // fields with the low half first. These fields share storage with the immediates, so setting
    // immediate.got below covers both.
    r = read_field(in, &in->moffset1, in->addr_bytes == 2 ? 2 : 4);
    if (!r && in->addr_bytes == 8)
      r = read_field(in, &in->moffset2, 4);
    if (r)
      return r;
  } else {
    int size = in->opnd_bytes;
    switch ((in->attr & OPATTR_IMM_KIND) >> OPATTR_IMM_SHIFT) {
    case IMM_B:
      r = read_field(in, &in->immediate1, 1);
      break;
    case IMM_W:
      r = read_field(in, &in->immediate1, 2);
      break;
    case IMM_D:
      r = read_field(in, &in->immediate1, 4);
      break;
    case IMM_Q:
      // A field holds at most four bytes, so a 64-bit immediate is split, low half in immediate1.
      r = read_field(in, &in->immediate1, 4);
      if (!r)
        r = read_field(in, &in->immediate2, 4);
      break;
    case IMM_PTR:
      // The 16:64 form does not exist; treat it as bytes that run out.
      if (size == 8)
        return INSN_ERR_NODATA;
      r = read_field(in, &in->immediate1, size == 2 ? 2 : 4);
      if (!r) {
        r = read_field(in, &in->immediate2, 2);
        // Undoes the sign extension of read_field: a selector is unsigned, and FF FF must read
        // 0xffff and not -1.
        in->immediate2.value &= 0xffff;
      }
      break;
    case IMM_Z:
      // Stays at four bytes even for 8-byte operands, unlike IMM_V, which then takes eight.
      r = read_field(in, &in->immediate1, size == 2 ? 2 : 4);
      break;
    case IMM_V:
      r = read_field(in, &in->immediate1, size == 2 ? 2 : 4);
      if (!r && size == 8)
        r = read_field(in, &in->immediate2, 4);
      break;
    default:
      break;
    }
    // ENTER is such a case: C8 10 00 01 puts 0x10 in immediate1 and 1 in immediate2.
    if (!r && (in->attr & OPATTR_SECOND_IMM8))
      r = read_field(in, &in->immediate2, 1);
    if (r)
      return r;
  }
  in->immediate.got = 1;
  return 0;
}

// length doubles as the done flag. That works because a decoded instruction has at least one
// opcode byte, so its length is never 0.
int finish_length(insn *in) {
  if (in->length)
    return 0;
  int r = fetch_immediates(in);
  if (r)
    return r;
  in->length = static_cast<u8>(in->next_byte - in->kaddr);
  return 0;
}

// Decodes up to ModRM if that has not happened yet; a failure there reads as false. The mask C7
// drops the reg bits and keeps mod and rm, and 05 is mod 0 with rm 5. In 32-bit code the same form
// is an absolute address.
bool uses_rip_relative(insn *in) {
  if (!in->x86_64 || fetch_modrm(in))
    return false;
  return in->modrm.nbytes && (in->modrm.value & 0xc7) == 0x05;
}

}  // extern "C"
