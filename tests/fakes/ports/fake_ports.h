// Fake port bus behind the decompressor's port_io_hooks for host tests: logs
// every access, answers reads from per-port queues or values, and models
// 8250 UARTs (line control, divisor latch, transmitted bytes).
#pragma once

#include <boot/types.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

struct PortAccess {
  char dir;  // 'r' or 'w'
  u8 width;  // bits
  u16 port;
  u16 value;
  bool operator==(const PortAccess &) const = default;
};

struct FakeUart {
  u8 regs[8] = {};  // as last written (offset 3 = line control, 4 = modem control)
  u8 dll = 0, dlm = 0;
  std::string sent;  // bytes written to the transmit register
  u16 divisor() const { return (u16)(dlm << 8 | dll); }
};

struct FakePorts {
  std::vector<PortAccess> log;
  std::map<u16, std::deque<u8>> queued;  // next read values of a port
  std::map<u16, u8> values;              // steady read value (default 0xff)
  std::map<u16, FakeUart> uarts;         // by base port

  // Installs the fake as port_io_hooks and clears it.
  void install();
  FakeUart &add_uart(u16 base) { return uarts[base]; }
  std::vector<PortAccess> writes() const;
};

FakePorts &fake_ports();
