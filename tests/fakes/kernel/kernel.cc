// The harness's kernel proper: processors, arena, exports, locks, trace,
// failure injection and random numbers (host code, tests only).
#include "kernel.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <shared_mutex>
#include <utility>

#include "net_core.h"

namespace kernel {

namespace {

// arch_prctl(2) codes for the GS base.
constexpr int kArchSetGs = 0x1001;
constexpr int kArchGetGs = 0x1004;

constexpr size_t kArenaCode = 64 * 1024;
constexpr size_t kArenaData = 64 * 1024;

// Exported functions have fixed signatures without a kernel argument, so they reach their state
// through this pointer. The constructor sets it and the destructor clears it last.
Kernel *g_kernel = nullptr;
// Each thread starts at -1, off any processor, until a CpuScope on that thread changes it.
thread_local int t_cpu = -1;

[[noreturn]] void die(const char *text) {
  std::fprintf(stderr, "kernel: %s\n", text);
  std::abort();
}

u64 get_gs_base() {
  unsigned long v = 0;
  if (syscall(SYS_arch_prctl, kArchGetGs, &v) != 0)
    die("cannot read the GS base");
  return v;
}

// Changes the calling thread only. User space on x86-64 Linux keeps its thread-local storage
// behind FS, which leaves GS free to play the per-CPU base.
void set_gs_base(u64 v) {
  if (syscall(SYS_arch_prctl, kArchSetGs, static_cast<unsigned long>(v)) != 0)
    die("cannot set the GS base");
}

// The target of the cond_resched static call when a call site still goes
// through the trampoline (it never should once the loader patched it).
int cond_resched_via_trampoline() {
  Kernel::current().trampoline_calls++;
  return cond_resched();
}

// Expands the export list into a chain of name comparisons. Only function entries produce code, as
// the other macros are empty; a name that matches none gives 0.
u64 function_address(std::string_view name) {
#define KEXPORT_DATA(type, n)
#define KEXPORT_PERCPU(type, n)
#define KEXPORT_THUNK(n)
#define KEXPORT_STATIC_CALL(ret, n, params)
#define KEXPORT_FUNC(ret, n, params) \
  if (name == #n)                    \
    return reinterpret_cast<u64>(&kernel::n);
#include "kernel_exports.inc"
#undef KEXPORT_FUNC
#undef KEXPORT_DATA
#undef KEXPORT_PERCPU
#undef KEXPORT_THUNK
#undef KEXPORT_STATIC_CALL
  return 0;
}

}  // namespace

// The writer's id is kept beside the lock because std::shared_mutex cannot tell who holds it.
struct Kernel::RwSemaphore {
  std::shared_mutex lock;
  std::atomic<std::thread::id> writer{};
};

// The | 1 keeps the generator's state nonzero; from zero its shifts and xors would yield zero
// forever. As a result, seeds 2 and 3 give the same sequence.
Kernel::Kernel(KernelOptions options) : random_state_(options.random_seed | 1) {
  if (g_kernel)
    die("one kernel at a time");
  if (options.cpus < 1 || options.cpus > 64)
    die("bad processor count");
  g_kernel = this;

  // MAP_32BIT places the arena where addresses fit the signed 32-bit fields that kernel-model code
  // uses for symbols. Code comes first and data follows at kArenaCode.
  void *arena = mmap(nullptr, kArenaCode + kArenaData, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (arena == MAP_FAILED)
    die("cannot map the arena below 2 GiB");
  arena_ = static_cast<u8 *>(arena);

  u64 canary;
  random_bytes(&canary, sizeof canary);
  // The canary's zero byte comes first in memory on this little-endian machine, so a string read
  // or copy stops at it. All processors share one canary, so a function may finish on another
  // processor's area.
  canary &= ~u64{0xff};
  for (int i = 0; i < options.cpus; i++) {
    auto *area = static_cast<u8 *>(std::aligned_alloc(4096, kPerCpuAreaSize));
    if (!area)
      die("cannot allocate a per-CPU area");
    std::memset(area, 0, kPerCpuAreaSize);
    const u64 base = reinterpret_cast<u64>(area);
    std::memcpy(area + kStackCanaryOffset, &canary, sizeof canary);
    // Each area stores its own address, so code reading this slot through GS gets the base to add
    // to a per-CPU offset.
    std::memcpy(area + kThisCpuOffOffset, &base, sizeof base);
    cpu_areas_.push_back(area);
  }

  build_exports();
  // Has to follow build_exports, which writes the stubs. From here on the code half is read-only,
  // so no further stub can be made.
  if (mprotect(arena_, kArenaCode, PROT_READ | PROT_EXEC) != 0)
    die("cannot protect the arena's code");
  net_ = std::make_unique<NetCore>();
  boot_cpu_ = std::make_unique<CpuScope>(*this, 0);
}

// The order matters: the network core shuts down while this thread still runs as processor 0, then
// the old GS base returns before the areas are freed. The semaphore was built in place inside the
// arena, so it is destroyed by hand before the unmapping. Destroy the kernel on the thread that
// constructed it, because GS and t_cpu belong to the thread.
Kernel::~Kernel() {
  net_->shutdown();
  net_.reset();
  boot_cpu_.reset();
  pernet_ops_rwsem_->~RwSemaphore();
  munmap(arena_, kArenaCode + kArenaData);
  for (u8 *area : cpu_areas_)
    std::free(area);
  g_kernel = nullptr;
}

Kernel &Kernel::current() {
  if (!g_kernel)
    die("no kernel");
  return *g_kernel;
}

// Saves the previous GS base and processor number first, so scopes can nest and each one restores
// what it found. The destructor must run on the same thread.
Kernel::CpuScope::CpuScope(Kernel &k, int cpu) : saved_gs_(get_gs_base()), saved_cpu_(t_cpu) {
  if (cpu < 0 || cpu >= k.cpus())
    die("no such processor");
  set_gs_base(reinterpret_cast<u64>(k.cpu_areas_[cpu]));
  t_cpu = cpu;
}

Kernel::CpuScope::~CpuScope() {
  set_gs_base(saved_gs_);
  t_cpu = saved_cpu_;
}

int Kernel::current_cpu() { return t_cpu; }

void Kernel::require_cpu(const char *what) {
  if (t_cpu < 0) {
    std::fprintf(stderr, "kernel: %s called off a simulated processor\n", what);
    std::abort();
  }
}

// First fit over the gaps between allocations, which the map keeps sorted by offset. With 16 bytes
// used at 256, a request for 8 bytes aligned to 64 fails before that block, moves to 272, rounds
// up to 320 and fits there. Offsets start at 256, so a valid result cannot be mistaken for null.
void *Kernel::alloc_percpu(size_t size, size_t align) {
  std::lock_guard g(percpu_mutex_);
  if (align == 0 || (align & (align - 1)) || size == 0)
    return nullptr;
  u64 pos = kPerCpuDynamicStart;
  for (auto it = percpu_used_.begin();; ++it) {
    pos = (pos + align - 1) & ~(u64{align} - 1);
    const u64 limit = it == percpu_used_.end() ? kPerCpuAreaSize : it->first;
    if (pos + size <= limit) {
      percpu_used_[pos] = size;
      // The offset is valid in all areas, so each processor's copy is cleared, including leftovers
      // from a freed allocation.
      for (u8 *area : cpu_areas_)
        std::memset(area + pos, 0, size);
      return reinterpret_cast<void *>(pos);
    }
    if (it == percpu_used_.end())
      return nullptr;
    pos = it->first + it->second;
  }
}

void Kernel::free_percpu(void *ptr) {
  if (!ptr)
    return;
  std::lock_guard g(percpu_mutex_);
  // Only the exact offset handed out is a key of the map, so a second free or a pointer into the
  // middle of a block aborts.
  if (!percpu_used_.erase(reinterpret_cast<u64>(ptr)))
    die("free_percpu of memory never allocated");
}

u8 *Kernel::arena_code(size_t size) {
  // Rounds up to 16 so that the next piece starts aligned: a 14-byte stub takes 16 bytes.
  size = (size + 15) & ~size_t{15};
  if (code_used_ + size > kArenaCode)
    die("arena code full");
  u8 *p = arena_ + code_used_;
  code_used_ += size;
  return p;
}

void *Kernel::arena_data(size_t size, size_t align) {
  // Aligning the offset also aligns the address, up to a page, because the arena and its data half
  // begin on page boundaries. align must be a power of two.
  data_used_ = (data_used_ + align - 1) & ~(align - 1);
  if (data_used_ + size > kArenaData)
    die("arena data full");
  void *p = arena_ + kArenaCode + data_used_;
  data_used_ += size;
  return p;
}

// jmp *0(%rip) followed by the absolute target.
u64 Kernel::make_jump_stub(u64 target) {
  // Six bytes of instruction and eight of address. The zero displacement makes the jump read its
  // target from just behind itself, so it reaches host functions anywhere in memory without
  // changing a register.
  u8 *p = arena_code(14);
  const u8 jmp[6] = {0xff, 0x25, 0, 0, 0, 0};
  std::memcpy(p, jmp, sizeof jmp);
  std::memcpy(p + 6, &target, sizeof target);
  return reinterpret_cast<u64>(p);
}

void Kernel::build_exports() {
  pernet_ops_rwsem_ = new (arena_data(sizeof(RwSemaphore), alignof(RwSemaphore))) RwSemaphore;
  // Lives in the arena because module code refers to it by address, and is_param_ops later
  // recognises it by that address.
  auto *ops = static_cast<kernel_param_ops *>(arena_data(sizeof(kernel_param_ops), 8));
  *ops = kernel_param_ops{0, param_set_int, param_get_int, nullptr};
  param_ops_int_ = reinterpret_cast<u64>(ops);

  // A lone ret instruction, shared as the address of all thunk exports.
  u8 *ret = arena_code(1);
  ret[0] = 0xc3;
  // Two stubs with different ends: this one goes straight to cond_resched, while the next passes
  // through a function that counts the call first. static_call_target maps the second to the
  // first.
  cond_resched_stub_ = make_jump_stub(reinterpret_cast<u64>(&cond_resched));
  sct_cond_resched_ = make_jump_stub(reinterpret_cast<u64>(&cond_resched_via_trampoline));

  for (const auto &e : kernel_abi::export_table()) {
    const std::string_view name = e.name;
    u64 addr = 0;
    switch (e.kind) {
      case kernel_abi::ExportKind::func:
        addr = make_jump_stub(function_address(name));
        break;
      case kernel_abi::ExportKind::data:
        if (name == "pernet_ops_rwsem")
          addr = reinterpret_cast<u64>(pernet_ops_rwsem_);
        else if (name == "param_ops_int")
          addr = param_ops_int_;
        break;
      case kernel_abi::ExportKind::percpu:
        // The address of a per-CPU export is its offset within an area, not a pointer.
        if (name == "this_cpu_off")
          addr = kThisCpuOffOffset;
        break;
      case kernel_abi::ExportKind::thunk:
        addr = reinterpret_cast<u64>(ret);
        break;
      case kernel_abi::ExportKind::static_call:
        if (name == "__SCT__cond_resched")
          addr = sct_cond_resched_;
        break;
    }
    // Stops on a data, per-CPU or static-call entry whose name no branch above knows. Adding such
    // an entry to the table needs a branch here too.
    if (!addr)
      die("an export without a home");
    exports_.push_back({&e, addr, kernel_abi::export_crc(e)});
  }
}

// The list is filled during construction and not changed afterwards, so the returned pointer stays
// valid as long as the kernel does.
const Export *Kernel::find_export(std::string_view name) const {
  for (const auto &e : exports_)
    if (name == e.entry->name)
      return &e;
  return nullptr;
}

u64 Kernel::static_call_target(u64 trampoline) const {
  return trampoline == sct_cond_resched_ ? cond_resched_stub_ : 0;
}

bool Kernel::is_param_ops(u64 address) const { return address == param_ops_int_; }

void Kernel::rtnl_lock_internal() {
  // Locking a std::mutex twice from one thread is undefined, so this aborts with a message
  // instead. The test needs no lock: only this thread ever stores its own id as owner.
  if (rtnl_owner_.load() == std::this_thread::get_id())
    die("rtnl_lock: already held by this thread");
  rtnl_.lock();
  rtnl_owner_ = std::this_thread::get_id();
}

void Kernel::rtnl_unlock_internal() {
  if (rtnl_owner_.load() != std::this_thread::get_id()) {
    warn("rtnl_unlock without holding the lock");
    return;
  }
  // Cleared before the unlock. Afterwards, another thread could already have taken the lock and
  // stored its id, which this line would then erase.
  rtnl_owner_ = std::thread::id{};
  rtnl_.unlock();
}

bool Kernel::rtnl_is_held() const { return rtnl_owner_.load() == std::this_thread::get_id(); }

void Kernel::pernet_down_write() {
  if (pernet_ops_rwsem_->writer.load() == std::this_thread::get_id())
    die("down_write(pernet_ops_rwsem): already held by this thread");
  // The expected order is pernet_ops_rwsem first, rtnl second. Taking them the other way round is
  // recorded as a warning and the call continues, so a test can inspect it.
  if (rtnl_is_held())
    warn("lock order: pernet_ops_rwsem taken while holding rtnl");
  pernet_ops_rwsem_->lock.lock();
  pernet_ops_rwsem_->writer = std::this_thread::get_id();
}

void Kernel::pernet_up_write() {
  if (!pernet_is_write_held()) {
    warn("up_write(pernet_ops_rwsem) without holding it");
    return;
  }
  if (rtnl_is_held())
    warn("lock order: pernet_ops_rwsem released while holding rtnl");
  pernet_ops_rwsem_->writer = std::thread::id{};
  pernet_ops_rwsem_->lock.unlock();
}

bool Kernel::pernet_is_write_held() const {
  return pernet_ops_rwsem_->writer.load() == std::this_thread::get_id();
}

void Kernel::trace(std::string event) {
  std::lock_guard g(log_mutex_);
  trace_.push_back(std::move(event));
}

std::vector<std::string> Kernel::take_trace() {
  std::lock_guard g(log_mutex_);
  // Hands over the events and leaves the trace empty, so each call returns what happened since the
  // last. warnings() instead returns a copy and keeps its list.
  return std::exchange(trace_, {});
}

void Kernel::warn(std::string text) {
  std::lock_guard g(log_mutex_);
  warnings_.push_back(std::move(text));
}

std::vector<std::string> Kernel::warnings() const {
  std::lock_guard g(log_mutex_);
  return warnings_;
}

// Arms one failure per kind; a second call replaces the first. An nth of 0 disarms it.
void Kernel::inject(Fault fault, int nth, int error) {
  std::lock_guard g(fault_mutex_);
  fault_countdown_[static_cast<int>(fault)] = nth;
  fault_error_[static_cast<int>(fault)] = error;
}

bool Kernel::should_fail(Fault fault, int *error) {
  std::lock_guard g(fault_mutex_);
  int &n = fault_countdown_[static_cast<int>(fault)];
  // With nth 2 the first call lowers the count to 1 and passes, the second reaches 0 and fails,
  // and later calls pass because the count stays at 0.
  if (n <= 0 || --n > 0)
    return false;
  if (error)
    *error = fault_error_[static_cast<int>(fault)];
  return true;
}

void Kernel::script_random(std::vector<u8> bytes) {
  std::lock_guard g(random_mutex_);
  scripted_random_.insert(scripted_random_.end(), bytes.begin(), bytes.end());
}

void Kernel::random_bytes(void *buf, size_t len) {
  std::lock_guard g(random_mutex_);
  auto *out = static_cast<u8 *>(buf);
  for (size_t i = 0; i < len; i++) {
    // Scripted bytes are used up one at a time and do not advance the generator. A request longer
    // than the script takes its remaining bytes from the generator.
    if (!scripted_random_.empty()) {
      out[i] = scripted_random_.front();
      scripted_random_.erase(scripted_random_.begin());
      continue;
    }
    random_state_ ^= random_state_ >> 12;
    random_state_ ^= random_state_ << 25;
    random_state_ ^= random_state_ >> 27;
    // Takes the top byte of the product, where the multiplication mixes in bits from the whole
    // state.
    out[i] = static_cast<u8>((random_state_ * 0x2545F4914F6CDD1Dull) >> 56);
  }
}

void down_write(rw_semaphore *sem) {
  Kernel &k = Kernel::current();
  if (reinterpret_cast<u64>(sem) != k.find_export("pernet_ops_rwsem")->address)
    die("down_write of an unknown semaphore");
  // Traced before the lock is taken, so the trace shows the order of requests, even for a caller
  // that then waits.
  k.trace("down_write(pernet_ops_rwsem)");
  k.pernet_down_write();
}

void up_write(rw_semaphore *sem) {
  Kernel &k = Kernel::current();
  if (reinterpret_cast<u64>(sem) != k.find_export("pernet_ops_rwsem")->address)
    die("up_write of an unknown semaphore");
  k.trace("up_write(pernet_ops_rwsem)");
  k.pernet_up_write();
}

void rtnl_lock() {
  Kernel &k = Kernel::current();
  k.trace("rtnl_lock");
  k.rtnl_lock_internal();
}

void rtnl_unlock() {
  Kernel &k = Kernel::current();
  k.trace("rtnl_unlock");
  k.rtnl_unlock_internal();
}

void get_random_bytes(void *buf, u64 len) { Kernel::current().random_bytes(buf, len); }

void __stack_chk_fail() { die("stack protector: corrupted stack in module code"); }

int cond_resched() {
  Kernel &k = Kernel::current();
  k.cond_resched_calls++;
  k.trace("cond_resched");
  return 0;
}

int param_set_int(const char *val, const kernel_param *kp) {
  // strtol would skip leading white space, so it is refused here, together with a null or empty
  // string.
  if (!val || !*val || std::isspace(static_cast<unsigned char>(*val)))
    return -EINVAL;
  errno = 0;
  char *end = nullptr;
  // Base 0 picks the radix from the prefix: "0x10" gives 16 and "010" gives 8.
  long v = std::strtol(val, &end, 0);
  // One final newline is allowed, as written by echo: "5\n" is accepted, "5\n\n" and "5x" are not.
  if (end == val || (*end && !(end[0] == '\n' && end[1] == '\0')))
    return -EINVAL;
  // long is wider than int here, so 2147483648 parses without ERANGE and is caught by the INT_MAX
  // comparison. The argument is left untouched on every error.
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX)
    return -ERANGE;
  const int i = static_cast<int>(v);
  std::memcpy(kp->arg, &i, sizeof i);
  return 0;
}

int param_get_int(char *buffer, const kernel_param *kp) {
  int i;
  std::memcpy(&i, kp->arg, sizeof i);
  // The buffer must hold 4096 bytes. The result counts the newline but not the NUL, so 42 returns
  // 3.
  return std::snprintf(buffer, 4096, "%d\n", i);
}

}  // namespace kernel
