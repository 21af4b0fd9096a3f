// Image side of the paging seams: the run-time layout from the linker
// symbols and the call of the trampoline copy. Long mode, identity-mapped.
#include <boot/hw.h>

#include "decompressor/identmap.h"
#include "decompressor/paging_switch.h"

extern "C" u8 _head[], _image_end[], head_page_tables[];

identmap_layout identmap_image_layout() {
  return {hw_virt_to_phys(_head), hw_virt_to_phys(_image_end), hw_virt_to_phys(head_page_tables)};
}

// The copy saves what the ABI asks a callee to keep and clobbers only
// RAX, RCX and RDX, so a plain call through a pointer is enough.
extern "C" void level_switch_call(u64 code, u64 top_table) {
  reinterpret_cast<void (*)(u64)>(code)(top_table);
}
