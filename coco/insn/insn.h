// The x86 instruction decoder: splits up to 15 bytes of 32- or 64-bit code
// into prefixes, opcode, ModRM, SIB, displacement and immediates. Portable:
// freestanding image code (any CPU mode, no globals written) and host tests.
#pragma once

#include <boot/types.h>

#include "coco/insn/insn_attr.h"

using insn_byte_t = u8;
using insn_value_t = s32;

// One part of an instruction. `got` says the stage that fills it has run;
// `nbytes` is how many instruction bytes it took. Bytes are little-endian,
// so `value` of 0F A2 reads 0xa20f.
struct insn_field {
  union {
    insn_value_t value;
    insn_byte_t bytes[4];
  };
  u8 got;
  u8 nbytes;
};

struct insn {
  insn_field prefixes;      // distinct legacy prefixes; bytes[3] = the last one taken
  insn_field rex_prefix;    // REX byte, or D5 and the REX2 payload
  insn_field vex_prefix;    // C5/C4/62 and the following prefix bytes
  insn_field opcode;        // 1 to 3 bytes, escapes included
  insn_field modrm;
  insn_field sib;
  insn_field displacement;  // sign-extended
  union {
    insn_field immediate;
    insn_field moffset1;
    insn_field immediate1;
  };
  union {
    insn_field moffset2;
    insn_field immediate2;
  };
  int emulate_prefix_size;  // 5 when an emulate prefix was skipped
  insn_attr_t attr;
  u8 opnd_bytes;
  u8 addr_bytes;
  u8 length;                // nonzero once the whole instruction is decoded
  u8 x86_64;
  const insn_byte_t *kaddr;
  const insn_byte_t *end_kaddr;  // no byte at or after it is ever read
  const insn_byte_t *next_byte;
};

enum insn_mode {
  INSN_MODE_32 = 0,
  INSN_MODE_64 = 1,
  INSN_MODE_KERN = 2,  // the running code's mode: 64-bit here
  INSN_NUM_MODES = 3,
};

// Longest x86 instruction; a longer buffer is cut to this.
inline constexpr int INSN_MAX_LENGTH = 15;

// Results: 0, -61 (a needed byte lies beyond the buffer) or -22 (invalid).
inline constexpr int INSN_ERR_NODATA = -61;
inline constexpr int INSN_ERR_INVALID = -22;

extern "C" {

// Zeroes `insn`, binds it to `buf` (at most 15 of `len` bytes are read) and
// decodes one instruction.
[[nodiscard]] int decode_instruction(insn *insn, const void *buf, int len, insn_mode mode);

// Zeroes and binds `insn` as decode_instruction does, decoding nothing.
void decoder_reset(insn *insn, const void *buf, int len, int x86_64);

// The stages. Each runs the stages before it first, and returns 0 at once
// when it has run successfully before.
[[nodiscard]] int scan_prefixes(insn *insn);
[[nodiscard]] int fetch_opcode(insn *insn);
[[nodiscard]] int fetch_modrm(insn *insn);
[[nodiscard]] int fetch_sib(insn *insn);
[[nodiscard]] int fetch_displacement(insn *insn);
[[nodiscard]] int fetch_immediates(insn *insn);
[[nodiscard]] int finish_length(insn *insn);

// True for a ModRM operand addressed relative to RIP (64-bit mode only).
bool uses_rip_relative(insn *insn);

}  // extern "C"
