// The module dummy loaded into the harness's kernel proper: load and unload,
// the devices it creates, transmission and statistics on several processors,
// link creation through rtnetlink, carrier, and failures during load.
#include <thread>

#include "kernel_test_support.h"

namespace {

using kernel::Fault;
using kernel::Kernel;
using kernel_test::KernelTest;

// Written out as a number instead of built from the driver's macros, so a changed feature list
// cannot alter the expectation along with the code.
constexpr u64 kFeatures = 0x64fdd0069ull;

// Fixture for all tests below: the simulated kernel k, the loader, load() and message come from
// KernelTest, and the helpers shorten lookups by device, namespace and module symbol.
class DummyTest : public KernelTest {
 protected:
  net *init_net() { return k.net().init_net(); }
  std::vector<std::string> names(net *ns = nullptr) { return k.net().device_names(ns ? ns : init_net()); }
  net_device *dev(const char *name, net *ns = nullptr) {
    return k.net().dev_get_by_name(ns ? ns : init_net(), name);
  }
  // Needs a loaded module: find returns null for an unknown name, and the result is dereferenced
  // at once.
  u64 sym(const char *name) { return loader.find("dummy")->symbol(name); }
  template <typename T>
  static u64 addr(T *p) {
    // Turns data and function pointers alike into integers, so pointers stored by the module can
    // be compared with symbol addresses from the loader.
    return reinterpret_cast<u64>(p);
  }

  // One packet of len bytes through the device, on the calling processor.
  void send(net_device *d, u32 len, u8 tx_flags = 0) {
    // The flags must be set before queueing, because the driver consumes the packet and skb is no
    // longer ours afterwards.
    sk_buff *skb = kernel::alloc_skb(len);
    skb_shinfo(skb)->tx_flags = tx_flags;
    EXPECT_EQ(kernel::dev_queue_xmit(d, skb), NETDEV_TX_OK);
  }
};

// The trace pins the whole sequence, including that the locks are released in the reverse of the
// order in which they were taken.
TEST_F(DummyTest, LoadTakesTheLocksInOrderAndCreatesOneDevice) {
  ASSERT_EQ(load(), 0) << message;
  EXPECT_EQ(names(), std::vector<std::string>{"dummy0"});
  EXPECT_EQ(k.take_trace(), (std::vector<std::string>{
                                "down_write(pernet_ops_rwsem)", "rtnl_lock", "__rtnl_link_register(dummy) = 0",
                                "alloc_netdev_mqs(dummy%d)", "register_netdevice(dummy0) = 0", "cond_resched",
                                "rtnl_unlock", "up_write(pernet_ops_rwsem)"}));
  EXPECT_NE(k.net().find_link_ops("dummy"), nullptr);
  EXPECT_EQ(k.trampoline_calls, 0u);  // the static call went straight to its target
}

// A zero or negative count still loads the module and registers the link kind, just without
// devices. The 0x2 case shows that the parameter also accepts hexadecimal.
TEST_F(DummyTest, NumdummiesChoosesHowManyDevices) {
  const struct {
    const char *args;
    std::vector<std::string> names;
  } cases[] = {
      {"numdummies=0", {}},
      {"numdummies=-3", {}},
      {"numdummies=3", {"dummy0", "dummy1", "dummy2"}},
      {"numdummies=0x2", {"dummy0", "dummy1"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    // Reset per case because the counter accumulates. The loop yields once per iteration, so the
    // count must equal the number of devices.
    k.cond_resched_calls = 0;
    ASSERT_EQ(load(c.args), 0) << message;
    EXPECT_EQ(names(), c.names);
    EXPECT_NE(k.net().find_link_ops("dummy"), nullptr);
    EXPECT_EQ(k.cond_resched_calls, c.names.size());
    ASSERT_EQ(loader.unload("dummy", &message), 0) << message;
    EXPECT_EQ(k.net().find_link_ops("dummy"), nullptr);
    EXPECT_EQ(k.net().live_devices, 0);
  }
}

TEST_F(DummyTest, DeviceSetUp) {
  ASSERT_EQ(load(), 0) << message;
  net_device *d = dev("dummy0");
  ASSERT_NE(d, nullptr);
  // ether_setup supplies the broadcast and multicast flags; the driver removes the second and adds
  // IFF_NOARP.
  EXPECT_EQ(d->flags, IFF_BROADCAST | IFF_NOARP);  // multicast cleared
  // IFF_TX_SKB_SHARING comes from ether_setup, so its presence shows that the driver adds to
  // priv_flags instead of overwriting them.
  EXPECT_EQ(d->priv_flags, IFF_TX_SKB_SHARING | IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE);
  EXPECT_TRUE(d->lltx);
  EXPECT_TRUE(d->needs_free_netdev);
  EXPECT_EQ(d->features, kFeatures);
  EXPECT_EQ(d->hw_features, kFeatures);
  EXPECT_EQ(d->hw_enc_features, kFeatures);
  EXPECT_EQ(addr(d->netdev_ops), sym("dummy_netdev_ops"));
  EXPECT_EQ(addr(d->ethtool_ops), sym("dummy_ethtool_ops"));
  EXPECT_EQ(addr(d->rtnl_link_ops), sym("dummy_link_ops"));
  EXPECT_EQ(addr(d->qdisc_tx_busylock), sym("qdisc_tx_busylock_key"));
  EXPECT_EQ(d->pcpu_stat_type, NETDEV_PCPU_STAT_LSTATS);
  // The driver only sets the statistics type; a non-null pointer shows that registration did the
  // allocation.
  EXPECT_NE(d->lstats, nullptr);
  EXPECT_EQ(d->addr_assign_type, NET_ADDR_RANDOM);
  EXPECT_EQ(d->dev_addr[0] & 0x03, 0x02);  // individual, locally administered
  EXPECT_EQ(d->min_mtu, 0u);
  EXPECT_EQ(d->max_mtu, 0u);
  EXPECT_EQ(d->type, ARPHRD_ETHER);
  EXPECT_EQ(d->mtu, ETH_DATA_LEN);

  // Handlers inside the module are looked up through its symbols and those of the kernel proper
  // through its exports, so the comparison also covers how the loader resolved each reference.
  const auto *ops = d->netdev_ops;
  EXPECT_EQ(addr(ops->ndo_init), sym("dummy_dev_init"));
  EXPECT_EQ(addr(ops->ndo_start_xmit), sym("dummy_xmit"));
  EXPECT_EQ(addr(ops->ndo_set_rx_mode), sym("set_multicast_list"));
  EXPECT_EQ(addr(ops->ndo_set_mac_address), k.find_export("eth_mac_addr")->address);
  EXPECT_EQ(addr(ops->ndo_validate_addr), k.find_export("eth_validate_addr")->address);
  EXPECT_EQ(addr(ops->ndo_get_stats64), sym("dummy_get_stats64"));
  EXPECT_EQ(addr(ops->ndo_change_carrier), sym("dummy_change_carrier"));
  EXPECT_EQ(ops->ndo_open, nullptr);
  EXPECT_EQ(ops->ndo_change_mtu, nullptr);
  EXPECT_EQ(addr(d->ethtool_ops->get_ts_info), k.find_export("ethtool_op_get_ts_info")->address);
}

TEST_F(DummyTest, RandomAddressIsIndividualAndLocal) {
  // Each pair is the first random byte and the first address byte after masking with 0xfe and
  // setting 0x02; 0x01 loses its group bit and gains the local one, giving 0x02.
  const struct {
    u8 first, want;
  } cases[] = {{0x00, 0x02}, {0x01, 0x02}, {0xff, 0xfe}, {0x53, 0x52}, {0xa8, 0xaa}};
  // Loading without devices leaves the scripted bytes below for d0, the first device to draw any.
  ASSERT_EQ(load("numdummies=0"), 0) << message;
  nlattr *tb[IFLA_MAX + 1] = {};
  for (const auto &c : cases) {
    k.script_random({c.first, 0x11, 0x22, 0x33, 0x44, 0x55});
    // tb is empty, so no address attribute replaces the one drawn in dummy_setup.
    ASSERT_EQ(kernel::rtnl_newlink(init_net(), "dummy", "d0", tb), 0);
    const u8 want[ETH_ALEN] = {c.want, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(std::memcmp(dev("d0")->dev_addr, want, ETH_ALEN), 0) << int{c.first};
    EXPECT_EQ(kernel::rtnl_dellink(init_net(), "d0"), 0);
  }
}

TEST_F(DummyTest, AnyMtuIsAccepted) {
  ASSERT_EQ(load(), 0) << message;
  net_device *d = dev("dummy0");
  // Includes values below the usual Ethernet minimum of 68 and far above 1500, which would fail if
  // the limits from ether_setup were still in place.
  for (int mtu : {0, 1, 68, 9000, 65535, 0x7fffffff}) {
    EXPECT_EQ(kernel::rtnl_set_mtu(d, mtu), 0) << mtu;
    EXPECT_EQ(d->mtu, static_cast<u32>(mtu));
  }
}

TEST_F(DummyTest, PacketsFromTwoProcessorsAreCountedAndConsumed) {
  ASSERT_EQ(load(), 0) << message;
  net_device *d = dev("dummy0");
  ASSERT_EQ(kernel::dev_open(d), 0);
  std::thread a([&] {
    // The scope binds this thread to simulated processor 1, so the driver's per-CPU offset leads
    // to that processor's counters.
    Kernel::CpuScope cpu(k, 1);
    send(d, 100);
  });
  std::thread b([&] {
    Kernel::CpuScope cpu(k, 2);
    send(d, 60);
  });
  a.join();
  b.join();

  rtnl_link_stats64 stats;
  kernel::dev_get_stats(d, &stats);
  EXPECT_EQ(stats.tx_packets, 2u);
  EXPECT_EQ(stats.tx_bytes, 160u);
  // The counters are unsigned, so a zero sum stands for four zero fields, short of a wraparound.
  EXPECT_EQ(stats.rx_packets + stats.rx_bytes + stats.tx_dropped + stats.rx_dropped, 0u);
  // Each processor counted its own packet.
  EXPECT_EQ(k.per_cpu_ptr(d->lstats, 1)->bytes, 100u);
  EXPECT_EQ(k.per_cpu_ptr(d->lstats, 2)->bytes, 60u);
  // Nothing was sent on processor 0, so a packet counted there would mean that the per-CPU offset
  // was not applied.
  EXPECT_EQ(k.per_cpu_ptr(d->lstats, 0)->packets, 0u);
  // Consumed and dropped are counted apart, which tells consume_skb from a release that reports a
  // loss; live_skbs at 0 shows no leak.
  EXPECT_EQ(k.net().consumed_skbs, 2u);
  EXPECT_EQ(k.net().dropped_skbs, 0u);
  EXPECT_EQ(k.net().live_skbs, 0);
  // The clone hook runs for every packet, whereas a software timestamp is taken only on request,
  // and neither packet asked for one.
  EXPECT_EQ(k.net().tx_clone_timestamps, 2u);
  EXPECT_EQ(k.net().sw_timestamps, 0u);
}

TEST_F(DummyTest, StatisticsTouchOnlyTheTransmitCounters) {
  ASSERT_EQ(load(), 0) << message;
  net_device *d = dev("dummy0");
  ASSERT_EQ(kernel::dev_open(d), 0);
  send(d, 100);
  send(d, 60);
  rtnl_link_stats64 stats;
  // The fill pattern makes any stray write visible. The handler is called directly, so that
  // nothing between it and the test can touch the buffer, and the whole structure is compared.
  std::memset(&stats, 0xa5, sizeof stats);
  d->netdev_ops->ndo_get_stats64(d, &stats);
  rtnl_link_stats64 want;
  std::memset(&want, 0xa5, sizeof want);
  want.tx_packets = 2;
  want.tx_bytes = 160;
  EXPECT_EQ(std::memcmp(&stats, &want, sizeof stats), 0);
}

TEST_F(DummyTest, ConcurrentTransmissionLosesNoCount) {
  ASSERT_EQ(load(), 0) << message;
  net_device *d = dev("dummy0");
  ASSERT_EQ(kernel::dev_open(d), 0);
  constexpr int kPerCpu = 5000;
  std::vector<std::thread> senders;
  for (int cpu = 0; cpu < k.cpus(); cpu++)
    senders.emplace_back([&, cpu] {
      // One thread per processor, all on the same device: the adds are not locked, so the totals
      // hold only if each processor has counters of its own.
      Kernel::CpuScope scope(k, cpu);
      for (int i = 0; i < kPerCpu; i++)
        send(d, 1 + i % 1500);
    });
  for (auto &t : senders)
    t.join();
  u64 bytes = 0;
  // Repeats the senders' lengths, which run from 1 to 1500 and start over: three full rounds of
  // 1125750 plus 1 to 500, or 125250, make 3502500 bytes per processor.
  for (int i = 0; i < kPerCpu; i++)
    bytes += 1 + i % 1500;
  rtnl_link_stats64 stats;
  kernel::dev_get_stats(d, &stats);
  // Read after all threads have been joined, so the totals are final.
  EXPECT_EQ(stats.tx_packets, u64{kPerCpu} * k.cpus());
  EXPECT_EQ(stats.tx_bytes, bytes * k.cpus());
}

TEST_F(DummyTest, SoftwareTimestampRequestIsHonoured) {
  ASSERT_EQ(load(), 0) << message;
  net_device *d = dev("dummy0");
  ASSERT_EQ(kernel::dev_open(d), 0);
  send(d, 64, SKBTX_SW_TSTAMP);
  // A hardware request alone must yield no timestamp of any kind, so sw_timestamps stays at 1
  // while the clone hook counts both packets.
  send(d, 64, SKBTX_HW_TSTAMP);
  EXPECT_EQ(k.net().tx_clone_timestamps, 2u);
  EXPECT_EQ(k.net().sw_timestamps, 1u);
  EXPECT_EQ(k.net().hw_timestamps_given, 0u);
  ethtool_ts_info info;
  EXPECT_EQ(kernel::ethtool_get_ts_info(d, &info), 0);
  EXPECT_EQ(info.so_timestamping,
            SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE);
  // An index of -1 means that the device has no PTP hardware clock.
  EXPECT_EQ(info.phc_index, -1);
}

TEST_F(DummyTest, LinkCreationChecksTheAddressAttribute) {
  struct Attr {
    nlattr hdr;
    // Eight bytes leave room for the seven-byte case directly behind the header, where the payload
    // is expected.
    u8 data[8];
  };
  const struct {
    const char *what;
    std::vector<u8> address;  // empty: no attribute
    int want;
  } cases[] = {
      {"none", {}, 0},
      {"five bytes", {0x02, 0, 0, 0, 0}, -EINVAL},
      {"seven bytes", {0x02, 0, 0, 0, 0, 1, 2}, -EINVAL},
      {"group", {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, -EADDRNOTAVAIL},
      {"broadcast", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, -EADDRNOTAVAIL},
      {"zero", {0, 0, 0, 0, 0, 0}, -EADDRNOTAVAIL},
      {"local", {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, 0},
  };
  ASSERT_EQ(load(), 0) << message;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Attr a{};
    // The length covers header and payload: five bytes give 9 and seven give 11, and the driver
    // accepts only 10.
    a.hdr = {static_cast<u16>(NLA_HDRLEN + c.address.size()), IFLA_ADDRESS};
    nlattr *tb[IFLA_MAX + 1] = {};
    if (!c.address.empty()) {
      std::memcpy(a.data, c.address.data(), c.address.size());
      tb[IFLA_ADDRESS] = &a.hdr;
    }
    // With no name given, the kernel picks the next free one of the kind; dummy0 exists from the
    // load, so a success creates dummy1.
    EXPECT_EQ(kernel::rtnl_newlink(init_net(), "dummy", nullptr, tb), c.want);
    if (c.want)
      continue;
    net_device *d = dev("dummy1");
    ASSERT_NE(d, nullptr);
    if (!c.address.empty()) {
      // The requested address must have replaced the random one set up earlier, and the assign
      // type must have changed with it.
      EXPECT_EQ(std::memcmp(d->dev_addr, c.address.data(), ETH_ALEN), 0);
      EXPECT_EQ(d->addr_assign_type, NET_ADDR_SET);
    }
    // Removing the device frees the name, so the next successful case gets dummy1 again.
    EXPECT_EQ(kernel::rtnl_dellink(init_net(), "dummy1"), 0);
  }
  // Only the device from the load remains, so the rejected requests left nothing behind.
  EXPECT_EQ(names(), std::vector<std::string>{"dummy0"});
  EXPECT_EQ(k.net().live_devices, 1);
}

TEST_F(DummyTest, CarrierFollowsRequests) {
  ASSERT_EQ(load(), 0) << message;
  net_device *d = dev("dummy0");
  // The carrier is up right after load without any request, which gives the later off and on steps
  // a known start.
  EXPECT_TRUE(kernel::netif_carrier_ok(d));
  EXPECT_EQ(kernel::rtnl_set_carrier(d, false), 0);
  EXPECT_FALSE(kernel::netif_carrier_ok(d));
  EXPECT_EQ(kernel::rtnl_set_carrier(d, true), 0);
  EXPECT_TRUE(kernel::netif_carrier_ok(d));
}

TEST_F(DummyTest, AddressChangesWhileUp) {
  ASSERT_EQ(load(), 0) << message;
  net_device *d = dev("dummy0");
  ASSERT_EQ(kernel::dev_open(d), 0);  // the random address validates
  // The lowest bit of the first byte decides: 0x02 is an individual address, while 0x03 is a group
  // address and must be refused.
  const u8 good[ETH_ALEN] = {0x02, 1, 2, 3, 4, 5}, group[ETH_ALEN] = {0x03, 1, 2, 3, 4, 5};
  // Works while the device is up because the driver sets IFF_LIVE_ADDR_CHANGE; eth_mac_addr
  // otherwise refuses with -EBUSY.
  EXPECT_EQ(kernel::rtnl_set_address(d, good), 0);
  EXPECT_EQ(std::memcmp(d->dev_addr, good, ETH_ALEN), 0);
  EXPECT_EQ(kernel::rtnl_set_address(d, group), -EADDRNOTAVAIL);
}

TEST_F(DummyTest, SecondRegistrationFailingUnwindsTheLoad) {
  // Lets the first registration succeed and fails the second, so the unwind has both a registered
  // and an unregistered device to deal with.
  k.inject(Fault::register_netdevice, 2, -ENOSPC);
  EXPECT_EQ(load("numdummies=3"), -ENOSPC);
  EXPECT_EQ(loader.find("dummy"), nullptr);
  EXPECT_EQ(names(), std::vector<std::string>{});
  EXPECT_EQ(k.net().find_link_ops("dummy"), nullptr);
  EXPECT_EQ(k.net().live_devices, 0);
  // The failed device still carries its name template and is freed by the module itself, while
  // dummy0 goes through the unregistering of the link kind. The third device is never tried, and
  // -28 is -ENOSPC.
  EXPECT_EQ(k.take_trace(),
            (std::vector<std::string>{
                "down_write(pernet_ops_rwsem)", "rtnl_lock", "__rtnl_link_register(dummy) = 0",
                "alloc_netdev_mqs(dummy%d)", "register_netdevice(dummy0) = 0", "cond_resched",
                "alloc_netdev_mqs(dummy%d)", "register_netdevice(dummy%d) = -28", "free_netdev(dummy%d)",
                "cond_resched", "__rtnl_link_unregister(dummy)", "unregister_netdevice(dummy0)",
                "free_netdev(dummy0)", "rtnl_unlock", "up_write(pernet_ops_rwsem)"}));
  // The module can be loaded again afterwards.
  EXPECT_EQ(load("numdummies=3"), 0) << message;
  EXPECT_EQ(names().size(), 3u);
}

TEST_F(DummyTest, OtherLoadFailures) {
  // The allocation reports failure as a null pointer, so its error is 0 and the driver supplies
  // -ENOMEM; a failed link registration passes its own code through.
  const struct {
    Fault fault;
    int error;
    int want;
  } cases[] = {
      {Fault::alloc_netdev, 0, -ENOMEM},
      {Fault::rtnl_link_register, -EEXIST, -EEXIST},
  };
  for (const auto &c : cases) {
    k.inject(c.fault, 1, c.error);
    EXPECT_EQ(load("numdummies=2"), c.want);
    EXPECT_EQ(loader.find("dummy"), nullptr);
    EXPECT_EQ(names(), std::vector<std::string>{});
    EXPECT_EQ(k.net().find_link_ops("dummy"), nullptr);
    EXPECT_EQ(k.net().live_devices, 0);
  }
}

TEST_F(DummyTest, UnloadRemovesEveryDeviceOfTheKind) {
  ASSERT_EQ(load("numdummies=2"), 0) << message;
  // A device in a second namespace shows that unloading is not limited to the initial one.
  net *other = k.net().create_net();
  nlattr *tb[IFLA_MAX + 1] = {};
  ASSERT_EQ(kernel::rtnl_newlink(other, "dummy", nullptr, tb), 0);
  EXPECT_EQ(names(other), std::vector<std::string>{"dummy0"});
  // Discards the entries from loading and link creation, so the comparison below sees the unload
  // alone.
  k.take_trace();

  ASSERT_EQ(loader.unload("dummy", &message), 0) << message;
  EXPECT_EQ(names(), std::vector<std::string>{});
  EXPECT_EQ(names(other), std::vector<std::string>{});
  EXPECT_EQ(k.net().live_devices, 0);
  EXPECT_EQ(k.net().find_link_ops("dummy"), nullptr);
  // The locking form calls the inner one, which removes each device in turn. The free after each
  // unregister comes from needs_free_netdev, and the last dummy0 is the one in the other
  // namespace.
  EXPECT_EQ(k.take_trace(), (std::vector<std::string>{
                                "rtnl_link_unregister(dummy)", "__rtnl_link_unregister(dummy)",
                                "unregister_netdevice(dummy0)", "free_netdev(dummy0)",
                                "unregister_netdevice(dummy1)", "free_netdev(dummy1)",
                                "unregister_netdevice(dummy0)", "free_netdev(dummy0)"}));
}

}  // namespace
