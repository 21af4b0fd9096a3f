// The kernel proper the module binds to, played in user space: simulated
// processors (one GS base and per-CPU area each), the arena below 2 GiB that
// keeps export stubs and exported data within reach of kernel-code-model
// code, the export table with its version CRCs, the two locks, a call trace,
// warnings for misuse and failure injection. Host code (tests only).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kernel_abi.h"
#include "kernel_records.h"

namespace kernel {

// Layout of each processor's per-CPU area (its GS base).
inline constexpr u64 kStackCanaryOffset = 40;  // -mstack-protector-guard-offset
inline constexpr u64 kThisCpuOffOffset = 48;   // the per-CPU variable this_cpu_off
inline constexpr u64 kPerCpuDynamicStart = 256;
inline constexpr u64 kPerCpuAreaSize = 64 * 1024;

enum class Fault { rtnl_link_register, alloc_netdev, register_netdevice, count };

struct KernelOptions {
  int cpus = 4;
  u64 random_seed = 0x5eed;
};

struct Export {
  const kernel_abi::ExportEntry *entry;
  u64 address;
  u32 crc;
};

class NetCore;

class Kernel {
 public:
  explicit Kernel(KernelOptions options = {});
  ~Kernel();
  Kernel(const Kernel &) = delete;
  Kernel &operator=(const Kernel &) = delete;

  // The one kernel of the process; exported functions act on it.
  static Kernel &current();

  // Runs the calling thread as processor cpu (GS base = its per-CPU area)
  // for the scope's lifetime. The constructing thread runs as processor 0.
  class CpuScope {
   public:
    CpuScope(Kernel &k, int cpu);
    ~CpuScope();
    CpuScope(const CpuScope &) = delete;
    CpuScope &operator=(const CpuScope &) = delete;

   private:
    u64 saved_gs_;
    int saved_cpu_;
  };
  int cpus() const { return static_cast<int>(cpu_areas_.size()); }
  static int current_cpu();  // -1 off any simulated processor
  // Aborts unless the calling thread is a simulated processor: module code
  // reads %gs and must never run elsewhere.
  static void require_cpu(const char *what);

  // Per-CPU memory: the pointer is an offset into every area.
  void *alloc_percpu(size_t size, size_t align);
  void free_percpu(void *ptr);
  template <typename T>
  T *per_cpu_ptr(T *ptr, int cpu) const {
    return reinterpret_cast<T *>(reinterpret_cast<uintptr_t>(ptr) + this_cpu_offset(cpu));
  }
  u64 this_cpu_offset(int cpu) const { return reinterpret_cast<u64>(cpu_areas_[cpu]); }

  // Exports and static calls.
  const Export *find_export(std::string_view name) const;
  u64 static_call_target(u64 trampoline) const;  // 0: not a trampoline
  bool is_param_ops(u64 address) const;
  u64 cond_resched_target() const { return cond_resched_stub_; }

  // Locks, held-by-me tests included.
  void rtnl_lock_internal();
  void rtnl_unlock_internal();
  bool rtnl_is_held() const;
  void pernet_down_write();
  void pernet_up_write();
  bool pernet_is_write_held() const;

  // Record of lifecycle calls, in order, and of misuse found by the core.
  void trace(std::string event);
  std::vector<std::string> take_trace();
  void warn(std::string text);
  std::vector<std::string> warnings() const;

  // The nth call (1 = next) of that kind fails with error (or null).
  void inject(Fault fault, int nth, int error = -ENOMEM);
  bool should_fail(Fault fault, int *error);

  // Random bytes: scripted ones first, then a seeded generator.
  void script_random(std::vector<u8> bytes);
  void random_bytes(void *buf, size_t len);

  NetCore &net() { return *net_; }

  std::atomic<u64> cond_resched_calls{0};
  std::atomic<u64> trampoline_calls{0};
  std::atomic<u64> fentry_calls{0};

 private:
  u8 *arena_code(size_t size);
  void *arena_data(size_t size, size_t align);
  u64 make_jump_stub(u64 target);
  void build_exports();

  std::vector<u8 *> cpu_areas_;
  std::mutex percpu_mutex_;
  std::map<u64, u64> percpu_used_;  // offset -> size

  u8 *arena_ = nullptr;
  size_t code_used_ = 0, data_used_ = 0;
  std::vector<Export> exports_;
  u64 sct_cond_resched_ = 0, cond_resched_stub_ = 0, param_ops_int_ = 0;
  struct RwSemaphore;
  RwSemaphore *pernet_ops_rwsem_ = nullptr;

  std::mutex rtnl_;
  std::atomic<std::thread::id> rtnl_owner_{};

  mutable std::mutex log_mutex_;
  std::vector<std::string> trace_, warnings_;

  std::mutex fault_mutex_;
  int fault_countdown_[static_cast<int>(Fault::count)] = {};
  int fault_error_[static_cast<int>(Fault::count)] = {};

  std::mutex random_mutex_;
  std::vector<u8> scripted_random_;
  u64 random_state_;

  std::unique_ptr<NetCore> net_;
  std::unique_ptr<CpuScope> boot_cpu_;
};

// The exported functions (the export table's declarations) and the
// kernel proper's own functions behind the exported data.
#define KEXPORT_FUNC(ret, name, params) ret name params;
#define KEXPORT_DATA(type, name)
#define KEXPORT_PERCPU(type, name)
#define KEXPORT_THUNK(name)
#define KEXPORT_STATIC_CALL(ret, name, params)
#include "kernel_exports.inc"
#undef KEXPORT_FUNC
#undef KEXPORT_DATA
#undef KEXPORT_PERCPU
#undef KEXPORT_THUNK
#undef KEXPORT_STATIC_CALL
int cond_resched();
int param_set_int(const char *val, const kernel_param *kp);
int param_get_int(char *buffer, const kernel_param *kp);

}  // namespace kernel
