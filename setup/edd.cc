// EDD disk records and MBR signatures of BIOS drives 0x80 to 0x8f, steered
// by "edd=on|off|skip|skipmbr" and "quiet". Real mode, BIOS services live.
#include "setup/cmdline.h"
#include "setup/far.h"

extern "C" {
void edd_gather();
u32 edd_sector_buffer(u32 seg_base, u32 heap_start, u32 sector_size, u32 heap_end_ptr, u32 heap_end);
}

namespace {

constexpr u8 FIRST_DRIVE = 0x80;
constexpr unsigned DRIVES = 16;

}  // namespace

// Where the first sector of a drive is read: at the start of the heap area
// (nothing lives there yet), aligned to the sector size in linear terms. The
// buffer must end within the header's heap end and within the heap the
// stack leaves (rm_heap_end), or the read would run into the stack.
u32 edd_sector_buffer(u32 seg_base, u32 heap_start, u32 sector_size, u32 heap_end_ptr, u32 heap_end) {
  u32 start = ((seg_base + heap_start + sector_size - 1) & (0u - sector_size)) - seg_base;
  u32 end = start + sector_size;
  if (end > heap_end_ptr || end > heap_end) return 0;
  return start;
}

namespace {

void read_mbr_signature(u8 drive, const edd_info &ei) {
  u32 size = ei.params.bytes_per_sector;
  if (size < 512) size = 512;  // the signature and the mark lie in the first 512 bytes
  const setup_header &h = setup_boot_params.hdr;
  if (!(h.loadflags & LOADFLAG_HEAP)) return;
  u32 off = edd_sector_buffer((u32)rm_ds() << 4, (u32)(rm_addr)setup_end, size, h.heap_end_ptr, (u32)rm_heap_end);
  if (!off) return;
  u8 *buf = (u8 *)(rm_addr)off;
  for (u32 i = 0; i < size; i++) buf[i] = 0;
  bios_regs r;
  bios_regs_reset(&r);
  r.ax = 0x0201;
  r.cx = 1;
  r.dh = 0;
  r.dl = drive;
  r.bx = rm_off(buf);
  bios_int_call(0x13, &r, &r);
  if (r.eflags & FLAGS_CF) return;
  unsigned slot = drive - FIRST_DRIVE;
  u32 sig;
  rm_memcpy(&sig, buf + 0x1b8, 4);
  setup_boot_params.edd_mbr_sig_buffer[slot] = sig;
  if (buf[0x1fe] == 0x55 && buf[0x1ff] == 0xaa) setup_boot_params.edd_mbr_sig_buf_entries = (u8)(slot + 1);
}

// One drive's EDD record; false when it has none.
bool read_edd_record(u8 drive, edd_info *ei) {
  bios_regs r;
  bios_regs_reset(&r);
  r.ah = 0x41;
  r.bx = 0x55aa;
  r.dl = drive;
  bios_int_call(0x13, &r, &r);
  if ((r.eflags & FLAGS_CF) || r.bx != 0xaa55) return false;
  ei->device = drive;
  ei->version = r.ah;
  ei->interface_support = r.cx;

  ei->params.length = sizeof(ei->params);
  bios_regs_reset(&r);
  r.ah = 0x48;
  r.dl = drive;
  r.si = rm_off(&ei->params);
  bios_int_call(0x13, &r, &r);

  bios_regs_reset(&r);
  r.ah = 0x08;
  r.dl = drive;
  r.es = 0;
  r.di = 0;
  bios_int_call(0x13, &r, &r);
  if (!(r.eflags & FLAGS_CF)) {
    ei->legacy_max_cylinder = (u16)(((r.cl & 0xc0) << 2) + r.ch);
    ei->legacy_max_head = r.dh;
    ei->legacy_sectors_per_track = r.cl & 0x3f;
  }
  return true;
}

}  // namespace

void edd_gather() {
  bool records = true, mbr = true, quiet = true;
  if (rm_cmdline_reachable()) {
    char opt[8];
    if (rm_cmdline_value("edd", opt, sizeof opt) > 0) {
      if (!rm_strcmp(opt, "skipmbr") || !rm_strcmp(opt, "skip"))
        mbr = false;
      else if (!rm_strcmp(opt, "off"))
        records = mbr = false;
    }
    quiet = rm_cmdline_flag("quiet") > 0;
  }
  if (!records && !mbr) return;

  if (!quiet) rm_put_text("Probing EDD (edd=off to disable)... ");
  for (unsigned i = 0; i < DRIVES; i++) {
    u8 drive = (u8)(FIRST_DRIVE + i);
    edd_info ei;
    u8 *p = (u8 *)&ei;
    for (unsigned k = 0; k < sizeof ei; k++) p[k] = 0;
    if (read_edd_record(drive, &ei) && setup_boot_params.eddbuf_entries < EDD_RECORDS_MAX)
      rm_memcpy(&setup_boot_params.eddbuf[setup_boot_params.eddbuf_entries++], &ei, sizeof ei);
    if (mbr) read_mbr_signature(drive, ei);
  }
  if (!quiet) rm_put_text("ok\n");
}
