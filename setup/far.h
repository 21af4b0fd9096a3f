// Far memory of the setup program: data-segment registers and FS/GS-relative
// reads and writes, which C++ cannot express. Real mode; host tests read a
// fake first megabyte (plus the 64 KiB above it) instead.
#pragma once

#include <boot/types.h>

#ifdef BOOT_REAL16

// Gives real-mode code access to memory outside its data segment: a caller loads FS or GS with a
// segment, then reads or writes at offsets from it. The segment stays set until the next set_fs or
// set_gs, so it must be loaded before the first access. The hosted half keeps the same interface
// over an array and three variables.
inline u16 rm_ds() {
  u16 s;
  asm volatile("movw %%ds, %0" : "=rm"(s));
  return s;
}
inline u16 rm_fs() {
  u16 s;
  asm volatile("movw %%fs, %0" : "=rm"(s));
  return s;
}
inline u16 rm_gs() {
  u16 s;
  asm volatile("movw %%gs, %0" : "=rm"(s));
  return s;
}
inline void set_fs(u16 s) { asm volatile("movw %0, %%fs" : : "rm"(s)); }
inline void set_gs(u16 s) { asm volatile("movw %0, %%gs" : : "rm"(s)); }

// The operand only supplies the address; the %%fs prefix in the template picks the segment.
// volatile keeps repeated reads of one address from being merged, which polling loops need.
inline u8 rdfs8(u32 off) {
  u8 v;
  asm volatile("movb %%fs:%1, %0" : "=q"(v) : "m"(*(const u8 *)off));
  return v;
}
inline u16 rdfs16(u32 off) {
  u16 v;
  asm volatile("movw %%fs:%1, %0" : "=r"(v) : "m"(*(const u16 *)off));
  return v;
}
inline u32 rdfs32(u32 off) {
  u32 v;
  asm volatile("movl %%fs:%1, %0" : "=r"(v) : "m"(*(const u32 *)off));
  return v;
}
inline void wrfs8(u8 v, u32 off) { asm volatile("movb %1, %%fs:%0" : "+m"(*(u8 *)off) : "qi"(v)); }
inline void wrfs16(u16 v, u32 off) { asm volatile("movw %1, %%fs:%0" : "+m"(*(u16 *)off) : "ri"(v)); }
inline void wrfs32(u32 v, u32 off) { asm volatile("movl %1, %%fs:%0" : "+m"(*(u32 *)off) : "ri"(v)); }
inline u32 rdgs32(u32 off) {
  u32 v;
  asm volatile("movl %%gs:%1, %0" : "=r"(v) : "m"(*(const u32 *)off));
  return v;
}

#else  // hosted

extern "C" {
extern u8 rm_fake_low_memory[0x110000];
extern u16 rm_fake_ds, rm_fake_fs, rm_fake_gs;
}
inline u16 rm_ds() { return rm_fake_ds; }
inline u16 rm_fs() { return rm_fake_fs; }
inline u16 rm_gs() { return rm_fake_gs; }
inline void set_fs(u16 s) { rm_fake_fs = s; }
inline void set_gs(u16 s) { rm_fake_gs = s; }
// Offsets wrap at 64 KiB. The highest address, 0xffff0 + 0xffff = 0x10ffef, still lies inside the
// array.
inline u8 *rm_fake_at(u16 seg, u32 off) { return &rm_fake_low_memory[((u32)seg << 4) + (off & 0xffff)]; }
inline u8 rdfs8(u32 off) { return *rm_fake_at(rm_fake_fs, off); }
inline u16 rdfs16(u32 off) { return (u16)(rdfs8(off) | rdfs8(off + 1) << 8); }
// Built from byte reads, low byte first, so the result doesn't depend on host byte order or
// alignment.
inline u32 rdfs32(u32 off) { return rdfs16(off) | (u32)rdfs16(off + 2) << 16; }
inline void wrfs8(u8 v, u32 off) { *rm_fake_at(rm_fake_fs, off) = v; }
inline void wrfs16(u16 v, u32 off) {
  *rm_fake_at(rm_fake_fs, off) = (u8)v;
  *rm_fake_at(rm_fake_fs, off + 1) = (u8)(v >> 8);
}
inline void wrfs32(u32 v, u32 off) {
  wrfs16((u16)v, off);
  wrfs16((u16)(v >> 16), off + 2);
}
inline u32 rdgs32(u32 off) {
  u8 *p = rm_fake_at(rm_fake_gs, off);
  // The cast keeps the top byte from being shifted into the sign bit of an int.
  return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24;
}

#endif
