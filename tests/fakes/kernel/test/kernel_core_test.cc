// The harness's kernel proper itself, where the module tests do not reach:
// the version CRCs, the reach of its exports, the processors' GS bases and
// per-CPU memory, device naming, and the warnings for misuse.
#include <thread>

#include "kernel_test_support.h"

namespace {

using kernel::Kernel;

// Exercises the simulated kernel directly, with no module loaded. The ABI test compares CRCs and
// layout text with fixed values, and each other test builds its own Kernel, so names, per-CPU
// memory and warnings start afresh. Devices are allocated, registered, unregistered and freed in
// that order, with the rtnetlink lock held around registration. The last test breaks these rules
// on purpose and reads the resulting warnings back from the Kernel.
TEST(KernelAbi, Crc32IsTheStandardOne) {
  EXPECT_EQ(kernel_abi::crc32("123456789", 9), 0xcbf43926u);
  const auto *e = kernel_abi::find_export("rtnl_lock");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(kernel_abi::export_crc(*e), kernel_abi::crc32("void rtnl_lock(void)", 20));
  EXPECT_NE(kernel_abi::layout_text().find("module:152{state@0,"), std::string::npos);
}

TEST(KernelCore, ExportsLieWithinReachOfKernelModelCode) {
  Kernel k;
  for (const auto &e : kernel_abi::export_table()) {
    const kernel::Export *x = k.find_export(e.name);
    ASSERT_NE(x, nullptr) << e.name;
    // Below 2 GiB an address fits a signed 32-bit relocation field, which kernel-model code relies
    // on.
    EXPECT_LT(x->address, u64{1} << 31) << e.name;
    EXPECT_EQ(x->crc, kernel_abi::export_crc(e));
  }
  EXPECT_EQ(k.find_export("this_cpu_off")->address, kernel::kThisCpuOffOffset);
  EXPECT_EQ(k.find_export("printk"), nullptr);
}

TEST(KernelCore, EachProcessorHasItsGsBase) {
  Kernel k;
  std::vector<std::thread> threads;
  // Sized before any thread starts, so each thread writes only its own element and nothing is
  // reallocated under it.
  std::vector<u64> seen(k.cpus()), canary(k.cpus());
  for (int cpu = 0; cpu < k.cpus(); cpu++)
    threads.emplace_back([&, cpu] {
      // The scope must stay alive across both GS reads, since it ties this thread to the
      // processor.
      Kernel::CpuScope scope(k, cpu);
      EXPECT_EQ(Kernel::current_cpu(), cpu);
      asm volatile("movq %%gs:%c1, %0" : "=r"(seen[cpu]) : "i"(kernel::kThisCpuOffOffset));
      asm volatile("movq %%gs:%c1, %0" : "=r"(canary[cpu]) : "i"(kernel::kStackCanaryOffset));
    });
  for (auto &t : threads)
    t.join();
  for (int cpu = 0; cpu < k.cpus(); cpu++)
    EXPECT_EQ(seen[cpu], k.this_cpu_offset(cpu));
  EXPECT_NE(canary[0], 0u);
  // The canary is one value shared by the processors, unlike the per-CPU offset checked above.
  EXPECT_EQ(canary[1], canary[0]);
}

TEST(KernelCore, PerCpuMemoryIsZeroedAndSeparate) {
  Kernel k;
  auto *a = static_cast<u64 *>(k.alloc_percpu(8, 8));
  auto *b = static_cast<u64 *>(k.alloc_percpu(16, 16));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_GE(reinterpret_cast<u64>(a), kernel::kPerCpuDynamicStart);
  EXPECT_EQ(reinterpret_cast<u64>(b) % 16, 0u);
  *k.per_cpu_ptr(a, 1) = 5;
  EXPECT_EQ(*k.per_cpu_ptr(a, 0), 0u);
  EXPECT_EQ(*k.per_cpu_ptr(b, 1), 0u);
  k.free_percpu(a);
  // Getting the same address back matters: processor 1's copy held 5, so the zero read next shows
  // that allocation clears reused memory.
  EXPECT_EQ(k.alloc_percpu(8, 8), a);
  EXPECT_EQ(*k.per_cpu_ptr(a, 1), 0u);
}

void plain_setup(net_device *dev) { kernel::ether_setup(dev); }

TEST(KernelCore, NumberedNamesTakeTheLowestFreeNumber) {
  Kernel k;
  k.rtnl_lock_internal();
  std::vector<net_device *> devs;
  for (int i = 0; i < 3; i++) {
    devs.push_back(kernel::alloc_netdev_mqs(0, "t%d", NET_NAME_ENUM, plain_setup, 1, 1));
    ASSERT_EQ(kernel::register_netdevice(devs.back()), 0);
  }
  // Frees number 1 while t0 and t2 stay registered, so the next "t%d" must become t1 and not t3.
  kernel::unregister_netdevice(devs[1]);
  kernel::free_netdev(devs[1]);
  net_device *again = kernel::alloc_netdev_mqs(0, "t%d", NET_NAME_ENUM, plain_setup, 1, 1);
  ASSERT_EQ(kernel::register_netdevice(again), 0);
  EXPECT_STREQ(again->name, "t1");
  net_device *clash = kernel::alloc_netdev_mqs(0, "t2", NET_NAME_USER, plain_setup, 1, 1);
  EXPECT_EQ(kernel::register_netdevice(clash), -EEXIST);
  // A failed registration leaves the device with the caller, who still has to free it.
  kernel::free_netdev(clash);
  net_device *bad = kernel::alloc_netdev_mqs(0, "t%d%d", NET_NAME_ENUM, plain_setup, 1, 1);
  EXPECT_EQ(kernel::register_netdevice(bad), -EINVAL);
  kernel::free_netdev(bad);
  for (net_device *d : {devs[0], again, devs[2]}) {
    kernel::unregister_netdevice(d);
    kernel::free_netdev(d);
  }
  k.rtnl_unlock_internal();
  EXPECT_EQ(k.net().live_devices, 0);
  EXPECT_TRUE(k.warnings().empty());
}

TEST(KernelCore, MisuseIsReported) {
  Kernel k;
  net_device *d = kernel::alloc_netdev_mqs(0, "x%d", NET_NAME_ENUM, plain_setup, 1, 1);
  EXPECT_EQ(kernel::register_netdevice(d), 0);  // without the lock
  kernel::free_netdev(d);                       // while registered
  kernel::rtnl_lock();
  k.pernet_down_write();  // wrong order
  k.pernet_up_write();
  kernel::rtnl_unlock();
  const auto w = k.warnings();
  // Stops here on a wrong count, because the checks below index four entries in the order of the
  // misuse.
  ASSERT_EQ(w.size(), 4u);
  EXPECT_NE(w[0].find("without the rtnetlink lock"), std::string::npos);
  EXPECT_NE(w[1].find("free_netdev of a registered device"), std::string::npos);
  EXPECT_NE(w[2].find("lock order"), std::string::npos);
  EXPECT_NE(w[3].find("lock order"), std::string::npos);
}

}  // namespace
