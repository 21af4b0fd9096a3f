// The image's own payload, described by the build constants of its link.
// Image only (host tests describe their payloads themselves); long mode.
#include "decompressor/unpack.h"

u64 unpack_and_place_kernel(u64 outbuf, u64 virt_addr, unpack_error_fn error_cb) {
  kernel_payload pl{compressed_payload, payload_packed_size, payload_unpacked_size, reloc_field_window};
  return unpack_payload(pl, outbuf, virt_addr, error_cb);
}
