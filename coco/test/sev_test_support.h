// Shared set-up of the SEV host tests: fresh fake platform, SEV globals back
// at their image values, and a recorder standing in for the identity map.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <boot/types.h>

#include "fakes/hypervisor/fake_hypervisor.h"

// Stands in for the identity map's page-bit changes: records each call and,
// like the real one, asks for the page-state change around the bit change.
struct PagingDouble {
  int unencrypted_rc = 0, encrypted_rc = 0, absent_rc = 0;
  std::vector<std::string> calls;               // "unencrypted", "encrypted", "absent"
  std::vector<std::pair<u64, u64>> ranges;      // identmap_add_range
  bool active_ghcb_at_encrypt = true;           // active_ghcb when page_make_encrypted ran
};
PagingDouble &paging_double();

// Everything the SEV code keeps between calls, back to the image's values,
// and a new fake platform.
void sev_test_reset();

// Console output as boot_fatal and boot_warning print it (serial hooks).
std::string &console_capture();
void console_capture_on();

// Runs f, which must end the guest; the termination it asked for.
template <typename F>
GuestTerminated expect_termination(F f) {
  try {
    f();
  } catch (const GuestTerminated &t) {
    return t;
  }
  ADD_FAILURE() << "guest not terminated";
  return {};
}
