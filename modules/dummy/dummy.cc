// The dummy network-device module: interfaces that count every packet handed
// to them for transmission and free it. Runs inside the kernel proper
// (freestanding, kernel code model, per-CPU data through %gs), loaded by its
// module loader; every name the loader or the kernel proper sees is fixed by
// an asm label, since C++ would mangle the internal ones.
#include "kernel_records.h"

// The kernel frees a module's init sections once its init function has returned, so nothing that
// runs later may be placed here.
#define __init __attribute__((section(".init.text")))
#define __exit __attribute__((section(".exit.text"), no_instrument_function))
#define __read_mostly __attribute__((section(".data..read_mostly")))

#define DRV_NAME "dummy"

#define DUMMY_FEATURES                                                                          \
  (__NETIF_F(SG) | __NETIF_F(HW_CSUM) | __NETIF_F(HIGHDMA) | __NETIF_F(FRAGLIST) |              \
   __NETIF_F(TSO) | __NETIF_F(TSO_ECN) | __NETIF_F(TSO_MANGLEID) | __NETIF_F(TSO6) |            \
   __NETIF_F(GSO_GRE) | __NETIF_F(GSO_GRE_CSUM) | __NETIF_F(GSO_IPXIP4) |                       \
   __NETIF_F(GSO_IPXIP6) | __NETIF_F(GSO_UDP_TUNNEL) | __NETIF_F(GSO_UDP_TUNNEL_CSUM) |         \
   __NETIF_F(GSO_SCTP) | __NETIF_F(GSO_UDP_L4) | __NETIF_F(GSO_FRAGLIST))
// Pins the combined mask, so a changed bit number or an edited list stops the build.
static_assert(DUMMY_FEATURES == 0x64fdd0069ull);

// Module information: one block, so the strings keep this order.
asm(".pushsection .modinfo,\"a\"\n"
    ".asciz \"alias=rtnl-link-" DRV_NAME "\"\n"
    ".asciz \"description=Dummy netdevice driver which discards all packets sent to it\"\n"
    ".asciz \"license=GPL\"\n"
    ".asciz \"parm=numdummies:Number of dummy pseudo devices\"\n"
    ".asciz \"parmtype=numdummies:int\"\n"
    ".popsection\n");

extern "C" {

extern module __this_module;

// Signed on purpose of the loop in dummy_init_module: zero or a negative value creates no device,
// yet the link kind is still registered.
static int numdummies asm("numdummies") = 1;

static const char __param_str_numdummies[] asm("__param_str_numdummies") = "numdummies";
// Nothing in the code refers to this record, so the used attribute keeps it from being dropped.
// The loader finds it in the __param section and stores the parsed value through arg before init
// runs. A perm of 0 means no sysfs entry.
[[gnu::used, gnu::section("__param"), gnu::aligned(8)]]
static const kernel_param __param_numdummies asm("__param_numdummies") = {
    .name = __param_str_numdummies,
    .mod = &__this_module,
    .ops = &param_ops_int,
    .perm = 0,
    .level = -1,
    .flags = 0,
    .arg = &numdummies,
};

// One key for all devices of this module; lockdep identifies a lock class by the key's address, so
// it needs static storage.
static lock_class_key qdisc_tx_busylock_key asm("qdisc_tx_busylock_key");

// This processor's per-CPU offset, added to a per-CPU pointer.
static inline unsigned long this_cpu_offset() {
  // The result is valid only while the caller stays on this processor. The asm is not volatile, so
  // the compiler may reuse an earlier read.
  unsigned long off;
  asm("movq %%gs:this_cpu_off, %0" : "=r"(off));
  return off;
}

// The kernel proper's cond_resched through its static call: the loader
// rewrites this call to go straight to the current target.
static inline void cond_resched_static_call() {
  // Naming the stack pointer as an operand makes the compiler finish setting up the stack frame
  // before the call hidden in the asm.
  register unsigned long sp asm("rsp");
  // The record holds two self-relative 32-bit offsets, to the call and to its trampoline. The
  // compiler cannot see the call, so every register a callee may change is listed as clobbered.
  asm volatile(
      "1: call __SCT__cond_resched\n"
      ".pushsection .static_call_sites,\"a\"\n"
      ".balign 4\n"
      ".long 1b - .\n"
      ".long __SCT__cond_resched - .\n"
      ".popsection\n"
      : "+r"(sp)
      :
      : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "cc", "memory");
}

// An asm label is not allowed on a function definition, hence the separate declaration here and
// before the functions below.
static void set_multicast_list(net_device *dev) asm("set_multicast_list");
static void set_multicast_list(net_device *dev) {}

static int dummy_dev_init(net_device *dev) asm("dummy_dev_init");
// Runs inside register_netdevice. The LSTATS type has the network core allocate dev->lstats, which
// dummy_xmit dereferences without a check, and free it with the device.
static int dummy_dev_init(net_device *dev) {
  dev->pcpu_stat_type = NETDEV_PCPU_STAT_LSTATS;
  dev->qdisc_tx_busylock = &qdisc_tx_busylock_key;
  return 0;
}

static int dummy_validate(nlattr *tb[], nlattr *data[], netlink_ext_ack *extack) asm("dummy_validate");
static int dummy_validate(nlattr *tb[], nlattr *data[], netlink_ext_ack *extack) {
  if (tb[IFLA_ADDRESS]) {
    // nla_len includes the 4-byte header, so only 4 + 6 = 10 passes. Checking it first keeps the
    // address test from reading beyond a short attribute. With no attribute at all, the random
    // address from dummy_setup stays.
    if (tb[IFLA_ADDRESS]->nla_len != NLA_HDRLEN + ETH_ALEN)
      return -EINVAL;
    if (!is_valid_ether_addr(static_cast<const u8 *>(nla_data(tb[IFLA_ADDRESS]))))
      return -EADDRNOTAVAIL;
  }
  return 0;
}

static int dummy_change_carrier(net_device *dev, bool new_carrier) asm("dummy_change_carrier");
static int dummy_change_carrier(net_device *dev, bool new_carrier) {
  if (new_carrier)
    netif_carrier_on(dev);
  else
    netif_carrier_off(dev);
  return 0;
}

static void dummy_get_stats64(net_device *dev, rtnl_link_stats64 *stats) asm("dummy_get_stats64");
static void dummy_get_stats64(net_device *dev, rtnl_link_stats64 *stats) {
  // Sums the per-CPU counters into these two fields and leaves the rest of stats as the caller had
  // it.
  dev_lstats_read(dev, &stats->tx_packets, &stats->tx_bytes);
}

static netdev_tx_t dummy_xmit(sk_buff *skb, net_device *dev) asm("dummy_xmit");
static netdev_tx_t dummy_xmit(sk_buff *skb, net_device *dev) {
  // Each add is one instruction on this processor's own counters: no lock,
  // no sequence counter; a reader may see bytes before packets.
  auto *stats = reinterpret_cast<pcpu_lstats *>(reinterpret_cast<unsigned long>(dev->lstats) +
                                                this_cpu_offset());
  asm volatile("addq %1, %0" : "+m"(stats->bytes) : "er"(static_cast<u64>(skb->len)));
  asm volatile("incq %0" : "+m"(stats->packets));

  // Timestamping needs the skb, so it must come before consume_skb, which may free it. A null
  // second argument to skb_tstamp_tx asks for a software timestamp; a hardware request alone is
  // ignored.
  skb_clone_tx_timestamp(skb);
  if (skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP)
    skb_tstamp_tx(skb, nullptr);
  // Releases the packet as normally consumed, so drop monitoring does not report it as lost.
  consume_skb(skb);
  return NETDEV_TX_OK;
}

static const ethtool_ops dummy_ethtool_ops asm("dummy_ethtool_ops") = {
    .get_link = nullptr,
    .get_ts_info = ethtool_op_get_ts_info,
};

static const net_device_ops dummy_netdev_ops asm("dummy_netdev_ops") = {
    .ndo_init = dummy_dev_init,
    .ndo_uninit = nullptr,
    .ndo_open = nullptr,
    .ndo_stop = nullptr,
    .ndo_start_xmit = dummy_xmit,
    .ndo_set_rx_mode = set_multicast_list,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_change_mtu = nullptr,
    .ndo_get_stats64 = dummy_get_stats64,
    .ndo_change_carrier = dummy_change_carrier,
};

static void dummy_setup(net_device *dev) asm("dummy_setup");
// Called by alloc_netdev_mqs for devices made at load and for those made through rtnetlink.
// ether_setup has to come first, since it writes the Ethernet defaults that the later lines extend
// or override.
static void dummy_setup(net_device *dev) {
  ether_setup(dev);

  dev->priv_flags |= IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE;
  // The core then calls dummy_xmit without a transmit lock, which the per-CPU counters make
  // possible.
  dev->lltx = true;
  dev->flags &= ~IFF_MULTICAST;
  dev->flags |= IFF_NOARP;
  dev->netdev_ops = &dummy_netdev_ops;
  // The core frees the device after unregistering it, so the unload path has no free_netdev of its
  // own.
  dev->needs_free_netdev = true;

  dev->features |= DUMMY_FEATURES;
  dev->hw_features |= dev->features;
  dev->hw_enc_features |= dev->features;
  dev->ethtool_ops = &dummy_ethtool_ops;

  // Random individual, locally administered address.
  u8 addr[ETH_ALEN];
  get_random_bytes(addr, ETH_ALEN);
  // Clears the group bit and sets the local bit: 0x53 becomes 0x52, 0xa8 becomes 0xaa and 0xff
  // becomes 0xfe.
  addr[0] = (addr[0] & 0xfe) | 0x02;
  dev_addr_mod(dev, 0, addr, ETH_ALEN);
  dev->addr_assign_type = NET_ADDR_RANDOM;

  // Replaces the Ethernet limits from ether_setup; a max_mtu of 0 means no upper limit.
  dev->min_mtu = 0;
  dev->max_mtu = 0;
}

__read_mostly static rtnl_link_ops dummy_link_ops asm("dummy_link_ops") = {
    .list = {nullptr, nullptr},
    .kind = DRV_NAME,
    .priv_size = 0,
    .setup = dummy_setup,
    .maxtype = 0,
    .netns_refund = false,
    .policy = nullptr,
    .validate = dummy_validate,
    .newlink = nullptr,
    .dellink = nullptr,
};

static int dummy_init_module(void) asm("dummy_init_module");
// pernet_ops_rwsem is taken before the RTNL, and both are held until the devices exist or are gone
// again, as __rtnl_link_register and register_netdevice rely on them.
__init static int dummy_init_module(void) {
  down_write(&pernet_ops_rwsem);
  rtnl_lock();
  int err = __rtnl_link_register(&dummy_link_ops);
  if (err < 0)
    goto out;

  for (int i = 0; i < numdummies && !err; i++) {
    // Preset so that a null return from the allocation leaves -ENOMEM, which also ends the loop.
    err = -ENOMEM;
    net_device *dev = alloc_netdev_mqs(0, "dummy%d", NET_NAME_ENUM, dummy_setup, 1, 1);
    if (dev) {
      // Set before registration so that unregistering the link kind can find this device;
      // dummy_setup does not set it.
      dev->rtnl_link_ops = &dummy_link_ops;
      const int r = register_netdevice(dev);
      if (r < 0) {
        // A device that failed to register is not freed by the core, so it is released here.
        free_netdev(dev);
        err = r;
      } else {
        err = 0;
      }
    }
    cond_resched_static_call();
  }
  // Also deletes the devices that earlier iterations registered. A failed __rtnl_link_register
  // skips this, as there is nothing to undo.
  if (err < 0)
    __rtnl_link_unregister(&dummy_link_ops);

out:
  rtnl_unlock();
  up_write(&pernet_ops_rwsem);
  return err;
}

static void dummy_cleanup_module(void) asm("dummy_cleanup_module");
// Unlike the double-underscore form used during load, this one takes the locks itself.
__exit static void dummy_cleanup_module(void) { rtnl_link_unregister(&dummy_link_ops); }

int init_module(void) __attribute__((alias("dummy_init_module")));
void cleanup_module(void) __attribute__((alias("dummy_cleanup_module")));

}  // extern "C"
