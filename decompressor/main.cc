// The decompressor main routine: console, command-line requests, RSDP,
// heap, placement choice and its checks, acceptance of the output range,
// unpacking, and the kernel proper's entry. Runs in the relocated image in
// long mode, interrupts off, after the BSS clear and the full exception table.
#include "decompressor/main.h"

#include "coco/accept.h"
#include "coco/tdx.h"
#include "decompressor/acpi.h"
#include "decompressor/cmdline.h"
#include "decompressor/console.h"
#include "decompressor/params.h"
#include "decompressor/serial.h"
#include "decompressor/unpack.h"
#include "decompressor/idt.h"
#include "decompressor/kaslr.h"
#include "efistub/unaccepted.h"

namespace {
constexpr u64 kTwoMiB = 0x200000;
constexpr u64 kernel_map_window = 0x40000000;
alignas(16) u8 params_keep_scratch[4096];
}  // namespace

u64 decompressor_needed_size() {
  u64 size = payload_unpacked_size > kernel_mem_size ? payload_unpacked_size : kernel_mem_size;
  return (size + kTwoMiB - 1) & ~(kTwoMiB - 1);
}

extern "C" u64 decompressor_main(boot_params *bp, u64 output) {
  bp->hdr.loadflags &= (u8)~LOADFLAG_RANDOMISED;
  active_boot_params = bp;
  u64 virt = kernel_load_base;

  int on = cmdline_lookup_flag("mem_encrypt=on");
  int off = cmdline_lookup_flag("mem_encrypt=off");
  if (on > off) bp->hdr.xloadflags |= XLOADFLAG_MEM_ENCRYPT;

  if (bp->sentinel) boot_params_clean(bp, params_keep_scratch);

  if (bp->screen_info.orig_video_mode == 7) {
    vga_text_base = 0xb0000;
    vga_crtc_port = 0x3b4;
  } else {
    vga_text_base = 0xb8000;
    vga_crtc_port = 0x3d4;
  }
  console_rows = bp->screen_info.orig_video_lines;
  console_cols = bp->screen_info.orig_video_cols;

  port_io_use_native();
  tdx_switch_port_io();
  serial_console_from_cmdline();

  bp->acpi_rsdp_addr = rsdp_lookup();

  heap_start = reinterpret_cast<u64>(boot_heap_area);
  heap_limit = heap_start + BOOT_HEAP_SIZE;

  const u64 needed = decompressor_needed_size();
  kaslr_choose_addresses(reinterpret_cast<u64>(compressed_payload), payload_packed_size, &output, needed, &virt);

  if (output & (kTwoMiB - 1)) boot_fatal("Destination physical address inappropriately aligned");
  if (virt & (kTwoMiB - 1)) boot_fatal("Destination virtual address inappropriately aligned");
  if (heap_start >= (1ull << 46)) boot_fatal("Destination address too large");
  if (virt + needed > kernel_map_window) boot_fatal("Destination virtual address is beyond the kernel mapping area");

  if (find_acceptance_table()) accept_range_on_demand(output, needed);

  u64 offset = unpack_and_place_kernel(output, virt, boot_fatal);

  drop_exception_handlers();
  if (early_nmi_tally) {
    console_write("Spurious early NMIs ignored: ");
    console_write_number(early_nmi_tally, 10, 1);
    console_write("\n");
  }
  return output + offset;
}
