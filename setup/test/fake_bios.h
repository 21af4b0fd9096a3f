// Fake BIOS, port bus and low memory behind the setup program's seams for
// host tests: BIOS calls go to a handler per test, teletype output is kept
// as text, port writes are logged and port reads answered per test.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "setup/setup.h"

struct FakeBios {
  // Called for every BIOS call except the teletype (INT 10h AH 0Eh).
  std::function<void(u8 int_no, bios_regs &regs)> handler;
  std::vector<std::pair<u8, bios_regs>> calls;
  std::string screen;  // teletype output
  std::function<u8(u16 port)> in8 = [](u16) { return (u8)0xff; };
  struct PortWrite {
    u16 port;
    u16 value;
    bool word;
    bool operator==(const PortWrite &) const = default;
  };
  std::vector<PortWrite> port_writes;
  std::function<void(u16 port, u8 value)> on_out8;  // after logging
  bool ac_toggles = true;  // EFLAGS.AC can be flipped (a 486 or later)

  // Fresh state: zeroed boot_params, low memory and console, native-like
  // hooks that log into this fake, an empty heap over a host buffer.
  void reset();
};

FakeBios &fake_bios();
