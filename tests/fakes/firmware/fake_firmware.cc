// Fake UEFI firmware for host tests (see fake_firmware.h).
#include "fakes/firmware/fake_firmware.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "efistub/firmware_call.h"

namespace {
// Plays UEFI firmware in two widths over one set of service functions, which record their
// arguments and answer with statuses the test has set. Thin 64-bit entry points are called
// directly, while 32-bit ones sit in a list and are reached by a made-up address through
// enter_firmware_32bit. A test sets the behaviour, calls install to build the system table from
// it, then runs the stub and looks at the recorded calls. Tables and stacks come from mappings
// checked to end below 4 GiB, so their addresses fit in 32-bit fields.
u8 *map_low(size_t size) {
  void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (p == MAP_FAILED || (uintptr_t)p + size > 0x100000000ull) {
    std::fprintf(stderr, "fake firmware: no memory below 4 GiB\n");
    std::abort();
  }
  return static_cast<u8 *>(p);
}

FakeFirmware &fw() { return fake_firmware(); }
u64 addr(const void *p) { return (u64)(uintptr_t)p; }
template <typename T>
T *at(u64 a) {
  return reinterpret_cast<T *>((uintptr_t)a);
}
void record(const char *name, std::vector<u64> args) { fw().calls.push_back({name, std::move(args)}); }

// The services, as both widths decode them.
efi_status_t create_event(u32 type, u64 tpl, u64 notify, u64 ctx, u64 *event) {
  record("CreateEvent", {type, tpl, notify, ctx});
  // The event is handed out only on success, so a failing status leaves the caller's variable
  // untouched.
  if (!efi_is_error(fw().create_event_status)) *event = FakeFirmware::TIMER_EVENT;
  return fw().create_event_status;
}
efi_status_t set_timer(u64 event, u32 type, u64 trigger) {
  record("SetTimer", {event, type, trigger});
  return fw().set_timer_status;
}
efi_status_t wait_for_event(u64 n, std::vector<u64> events, u64 *index) {
  std::vector<u64> args = {n};
  args.insert(args.end(), events.begin(), events.end());
  record("WaitForEvent", args);
  *index = fw().wait_index;
  return fw().wait_status;
}
efi_status_t close_event(u64 event) {
  record("CloseEvent", {event});
  return EFI_SUCCESS;
}
efi_status_t read_key(u64 self, efi_input_key_t *key) {
  record("ReadKeyStroke", {self});
  if (!efi_is_error(fw().read_key_status)) *key = fw().key;
  return fw().read_key_status;
}
// Leaves by exception, because the real service does not return to its caller. The test catches
// FirmwareExit to see the handle and status.
[[noreturn]] void exit_service(u64 handle, u64 status, u64 size, u64 data) {
  record("Exit", {handle, status, size, data});
  throw FirmwareExit{handle, status};
}

// 64-bit entry points.
EFIAPI efi_status_t create_event64(u32 type, u64 tpl, void *notify, void *ctx, u64 *event) {
  return create_event(type, tpl, addr(notify), addr(ctx), event);
}
EFIAPI efi_status_t set_timer64(u64 event, u32 type, u64 trigger) { return set_timer(event, type, trigger); }
EFIAPI efi_status_t wait_for_event64(u64 n, const u64 *events, u64 *index) {
  return wait_for_event(n, std::vector<u64>(events, events + n), index);
}
EFIAPI efi_status_t close_event64(u64 event) { return close_event(event); }
EFIAPI efi_status_t read_key64(void *self, efi_input_key_t *key) { return read_key(addr(self), key); }
EFIAPI efi_status_t exit64(u64 handle, u64 status, u64 size, void *data) { exit_service(handle, status, size, addr(data)); }

// 32-bit entry points: slots in, 32-bit status out; 4-byte out-parameters.
u32 fold(efi_status_t s) { return efi_status_fold(s); }
u32 create_event32(const u32 *s) {
  // The shared service writes a 64-bit event, but the 32-bit caller has room for four bytes. The
  // local takes the full value and its low half is copied out.
  u64 ev = 0;
  efi_status_t r = create_event(s[0], s[1], s[2], s[3], &ev);
  if (!efi_is_error(r)) *at<u32>(s[4]) = (u32)ev;
  return fold(r);
}
// The 64-bit trigger time spans two slots, low half first: slots 1 and 2 give 0x200000001.
u32 set_timer32(const u32 *s) { return fold(set_timer(s[0], s[1], s[2] | (u64)s[3] << 32)); }
u32 wait_for_event32(const u32 *s) {
  const u32 *ev = at<u32>(s[1]);
  u64 index = 0;
  // The event array holds 4-byte handles here, so they are widened one by one before the shared
  // service sees them.
  efi_status_t r = wait_for_event(s[0], std::vector<u64>(ev, ev + s[0]), &index);
  *at<u32>(s[2]) = (u32)index;
  return fold(r);
}
u32 close_event32(const u32 *s) { return fold(close_event(s[0])); }
u32 read_key32(const u32 *s) { return fold(read_key(s[0], at<efi_input_key_t>(s[1]))); }
u32 exit32(const u32 *s) { exit_service(s[0], s[1], s[2], s[3]); }

template <typename Bs, typename In>
void fill_services(Bs *bs, In *in, bool is64) {
  if (is64) {
    bs->create_event = (decltype(bs->create_event))addr((void *)create_event64);
    bs->set_timer = (decltype(bs->set_timer))addr((void *)set_timer64);
    bs->wait_for_event = (decltype(bs->wait_for_event))addr((void *)wait_for_event64);
    bs->close_event = (decltype(bs->close_event))addr((void *)close_event64);
    bs->exit = (decltype(bs->exit))addr((void *)exit64);
    in->read_keystroke = (decltype(in->read_keystroke))addr((void *)read_key64);
  } else {
    // A host function's address may not fit in 32 bits, so the table gets a small number that the
    // gate looks up.
    bs->create_event = (decltype(bs->create_event))fw().add_fn32(create_event32);
    bs->set_timer = (decltype(bs->set_timer))fw().add_fn32(set_timer32);
    bs->wait_for_event = (decltype(bs->wait_for_event))fw().add_fn32(wait_for_event32);
    bs->close_event = (decltype(bs->close_event))fw().add_fn32(close_event32);
    bs->exit = (decltype(bs->exit))fw().add_fn32(exit32);
    in->read_keystroke = (decltype(in->read_keystroke))fw().add_fn32(read_key32);
  }
  in->wait_for_key = FakeFirmware::KEY_EVENT;
}

template <typename St, typename Bs, typename In, typename Ct>
St *build(bool is64) {
  auto *st = low_new<St>();
  auto *bs = low_new<Bs>();
  auto *in = low_new<In>();
  fill_services(bs, in, is64);
  st->hdr.signature = EFI_SYSTEM_TABLE_SIGNATURE;
  st->boottime = (decltype(st->boottime))addr(bs);
  // A null con_in lets a test play a machine without a console; the input table is still built but
  // not linked.
  st->con_in = fw().has_con_in ? (decltype(st->con_in))addr(in) : 0;
  auto &cfg = fw().config_tables;
  // The configuration list is copied now, so entries added after install do not reach the stub. An
  // empty list leaves the pointer null and the count zero.
  if (!cfg.empty()) {
    auto *t = static_cast<Ct *>(low_alloc(sizeof(Ct) * cfg.size()));
    for (size_t i = 0; i < cfg.size(); i++) {
      t[i].guid = cfg[i].first;
      t[i].table = (decltype(t[i].table))cfg[i].second;
    }
    st->tables = (decltype(st->tables))addr(t);
  }
  st->nr_tables = (decltype(st->nr_tables))cfg.size();
  return st;
}

constexpr u32 FN32_BASE = 0x1000;
}  // namespace

// Hands out 16-byte aligned pieces of a 1 MiB arena, so a request for 20 bytes uses 32. When a
// piece does not fit, a new arena is mapped, larger if the request needs it, and the rest of the
// old one is abandoned.
void *low_alloc(size_t size) {
  static u8 *arena = nullptr;
  static size_t used = 0, cap = 0;
  size = (size + 15) & ~size_t(15);
  if (used + size > cap) {
    cap = size > (1u << 20) ? size : (1u << 20);
    arena = map_low(cap);
    used = 0;
  }
  void *p = arena + used;
  used += size;
  std::memset(p, 0, size);
  return p;
}

// The one stack is mapped once and reused, so calls must not nest or run at the same time. An
// exception that leaves fn would end the process, so FirmwareExit has to be caught inside it.
void run_low(const std::function<void()> &fn) {
  constexpr size_t STACK = 1u << 20;
  static u8 *stack = map_low(STACK);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack, STACK);
  pthread_t t;
  auto body = [](void *f) -> void * {
    (*static_cast<const std::function<void()> *>(f))();
    return nullptr;
  };
  if (pthread_create(&t, &attr, body, const_cast<std::function<void()> *>(&fn))) std::abort();
  // Waiting here keeps fn, passed by address, alive for as long as the thread uses it.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

FakeFirmware &fake_firmware() {
  static FakeFirmware f;
  return f;
}

// Function numbers start over after this, while stub_system_table still points to the old tables;
// install has to run again before the stub does.
void fake_firmware_reset() { fake_firmware() = FakeFirmware{}; }

// Addresses are 16 apart from 0x1000: the first three functions get 0x1000, 0x1010 and 0x1020.
u32 FakeFirmware::add_fn32(Fn32 fn) {
  fn32.push_back(std::move(fn));
  return FN32_BASE + 16 * (u32)(fn32.size() - 1);
}

void FakeFirmware::install(bool wide) {
  is64 = wide;
  if (wide)
    stub_system_table = build<efi_system_table_64_t, efi_boot_services_64_t, efi_simple_text_input_64_t,
                              efi_config_table_64_t>(true);
  else
    stub_system_table = build<efi_system_table_32_t, efi_boot_services_32_t, efi_simple_text_input_32_t,
                              efi_config_table_32_t>(false);
  firmware_is_64bit = wide;
}

int FakeFirmware::count(const std::string &name) const {
  int n = 0;
  for (auto &c : calls) n += c.name == name;
  return n;
}

// Gives the first match, or null. The pointer goes into the call list, so it is valid only until
// another call is recorded.
const FwCall *FakeFirmware::find(const std::string &name) const {
  for (auto &c : calls)
    if (c.name == name) return &c;
  return nullptr;
}

// The call gate as 32-bit firmware sees it: eight 32-bit slots.
extern "C" u64 enter_firmware_32bit(u32 function, u32 a1, u32 a2, u32 a3, u32 a4, u32 a5, u32 a6, u32 a7,
                                    u32 a8) {
  auto &f = fake_firmware();
  std::array<u32, 8> s = {a1, a2, a3, a4, a5, a6, a7, a8};
  f.raw32.push_back(s);
  // Reverses add_fn32: 0x1020 gives index 2. Below the base the subtraction wraps around, which is
  // why the next line tests the address itself as well.
  u32 i = (function - FN32_BASE) / 16;
  if (function < FN32_BASE || i >= f.fn32.size()) {
    std::fprintf(stderr, "fake firmware: call of unknown 32-bit function %#x\n", function);
    std::abort();
  }
  // The upper half carries no meaning; make that visible.
  return 0xdead000000000000ull | f.fn32[i](s.data());
}
