// Fake port bus for host tests (see fake_ports.h).
#include "fakes/ports/fake_ports.h"

#include "decompressor/console.h"

// One shared FakePorts, built on first use, holds the state behind three port hooks. An 8-bit read
// takes its answer from the port's queue, then a UART, then a steady value, and is logged together
// with that answer. Tests run install() first, because it wipes earlier state and settings before
// pointing the hooks here.
FakePorts &fake_ports() {
  static FakePorts p;
  return p;
}

namespace {
FakeUart *uart_of(u16 port, u16 *reg) {
  for (auto &[base, u] : fake_ports().uarts)
    if (port >= base && port < base + 8) {
      *reg = (u16)(port - base);
      return &u;
    }
  return nullptr;
}

u8 fake_in8(u16 port) {
  auto &p = fake_ports();
  u8 v = 0xff;
  u16 reg;
  // A waiting queue entry wins even over a UART register, including line status; once drained,
  // reads fall through to the next source.
  if (auto q = p.queued.find(port); q != p.queued.end() && !q->second.empty()) {
    v = q->second.front();
    q->second.pop_front();
  } else if (FakeUart *u = uart_of(port, &reg)) {
    bool dlab = u->regs[3] & 0x80;
    if (reg == 5)
      v = 0x60;  // transmitter empty
    else if (dlab && reg == 0)
      v = u->dll;
    else if (dlab && reg == 1)
      v = u->dlm;
    else
      v = u->regs[reg];
  } else if (auto it = p.values.find(port); it != p.values.end()) {
    v = it->second;
  }
  p.log.push_back({'r', 8, port, v});
  return v;
}

void fake_out8(u8 value, u16 port) {
  auto &p = fake_ports();
  p.log.push_back({'w', 8, port, value});
  u16 reg;
  if (FakeUart *u = uart_of(port, &reg)) {
    bool dlab = u->regs[3] & 0x80;
    // With bit 7 of offset 3 set, offsets 0 and 1 reach the divisor latch, so those bytes never
    // land in sent.
    if (dlab && reg == 0)
      u->dll = value;
    else if (dlab && reg == 1)
      u->dlm = value;
    else if (reg == 0)
      u->sent.push_back((char)value);
    else
      u->regs[reg] = value;
  }
}

void fake_out16(u16 value, u16 port) { fake_ports().log.push_back({'w', 16, port, value}); }
}  // namespace

void FakePorts::install() {
  *this = FakePorts{};
  port_io_hooks.in8 = fake_in8;
  port_io_hooks.out8 = fake_out8;
  port_io_hooks.out16 = fake_out16;
}

std::vector<PortAccess> FakePorts::writes() const {
  std::vector<PortAccess> w;
  for (auto &a : log)
    if (a.dir == 'w') w.push_back(a);
  return w;
}
