// The harness's network core (host code, tests only).
#include "net_core.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace kernel {

namespace {

// Numbers 0 to 32767 are tried for a name pattern before assign_name gives up with -ENFILE.
constexpr u32 kNameSlots = 32768;

NetCore &core() { return Kernel::current().net(); }

// A caller without the lock gets a warning in the log and still goes on, so a locking mistake
// shows up as a message, not as an error return.
void assert_rtnl(const char *what) {
  if (!Kernel::current().rtnl_is_held())
    Kernel::current().warn(std::string(what) + " called without the rtnetlink lock");
}

// The length must stay below IFNAMSIZ so that the terminating zero still fits in the device's name
// array.
bool valid_name(std::string_view n) {
  if (n.empty() || n.size() >= IFNAMSIZ || n == "." || n == "..")
    return false;
  for (char c : n)
    if (c == '/' || c == ':' || c == ' ' || c == '\t' || c == '\n')
      return false;
  return true;
}

// The name of dev: a pattern with one "%d" gets the lowest free number.
int assign_name(net_device *dev) {
  net *ns = dev->nd_net;
  // strnlen bounds the read, so a name array filled to its last byte without a terminator is not
  // overrun.
  std::string pattern(dev->name, strnlen(dev->name, IFNAMSIZ));
  const size_t pos = pattern.find('%');
  if (pos == std::string::npos) {
    if (!valid_name(pattern))
      return -EINVAL;
    return core().dev_get_by_name(ns, pattern) ? -EEXIST : 0;
  }
  // A "%" at the very end compares as a one-character string, so it fails the "%d" test here as
  // well; a second "%" anywhere later is refused too.
  if (pattern.compare(pos, 2, "%d") != 0 || pattern.find('%', pos + 1) != std::string::npos)
    return -EINVAL;
  // With eth0 and eth2 present in the namespace, the pattern "eth%d" tries 0, finds it taken, and
  // settles on eth1.
  for (u32 i = 0; i < kNameSlots; i++) {
    std::string name = pattern.substr(0, pos) + std::to_string(i) + pattern.substr(pos + 2);
    // The check is repeated for each candidate because a longer number can push the name past the
    // limit: with a 16-byte array, 13 characters plus "%d" work up to 99, and 100 gives -EINVAL.
    if (!valid_name(name))
      return -EINVAL;
    if (!core().dev_get_by_name(ns, name)) {
      // Clearing the whole array first removes the rest of the pattern and leaves the zero byte
      // that ends the new name.
      std::memset(dev->name, 0, IFNAMSIZ);
      std::memcpy(dev->name, name.data(), name.size());
      return 0;
    }
  }
  return -ENFILE;
}

// Unregisters at once and ignores the list, which callers in this file pass as null.
// __rtnl_link_register installs it for link kinds that bring a setup routine but no dellink.
void default_dellink(net_device *dev, list_head *) { unregister_netdevice(dev); }

// A request from user space: on a processor, under the rtnetlink lock.
template <typename F>
int under_rtnl(const char *what, F &&request) {
  Kernel &k = Kernel::current();
  Kernel::require_cpu(what);
  k.rtnl_lock_internal();
  // An early return inside the request leaves just the lambda, so the unlock below is still
  // reached. The request must not come back through under_rtnl, as the lock is already held.
  const int err = request();
  k.rtnl_unlock_internal();
  return err;
}

std::string dev_name(const net_device *dev) { return std::string(dev->name, strnlen(dev->name, IFNAMSIZ)); }

}  // namespace

// The first namespace exists from the start, so create_net hands out ids from 1.
NetCore::NetCore() { nets_.push_back(std::make_unique<net>()); }

NetCore::~NetCore() = default;

// Devices left at shutdown are freed without calling into their drivers,
// whose code may be gone already.
void NetCore::shutdown() {
  Kernel &k = Kernel::current();
  for (auto &ns : nets_) {
    for (net_device *dev : ns->devices) {
      k.warn("device " + dev_name(dev) + " still registered at shutdown");
      // free_netdev refuses a device still marked registered, so the state has to change before
      // the loop below.
      dev->reg_state = NETREG_UNREGISTERED;
      unregistered_.push_back(dev);
    }
    ns->devices.clear();
  }
  // The list is moved out first because free_netdev erases from unregistered_, which would
  // invalidate the iterators of a loop running over the member itself.
  for (net_device *dev : std::exchange(unregistered_, {}))
    free_netdev(dev);
}

net *NetCore::create_net() {
  nets_.push_back(std::make_unique<net>());
  nets_.back()->id = static_cast<int>(nets_.size()) - 1;
  return nets_.back().get();
}

std::vector<net *> NetCore::nets() {
  std::vector<net *> out;
  for (auto &n : nets_)
    out.push_back(n.get());
  return out;
}

net_device *NetCore::dev_get_by_name(net *ns, std::string_view name) {
  for (net_device *d : ns->devices)
    if (name == std::string_view(d->name, strnlen(d->name, IFNAMSIZ)))
      return d;
  return nullptr;
}

std::vector<std::string> NetCore::device_names(net *ns) {
  std::vector<std::string> out;
  for (net_device *d : ns->devices)
    out.push_back(dev_name(d));
  return out;
}

const rtnl_link_ops *NetCore::find_link_ops(std::string_view kind) {
  for (auto *ops : link_ops)
    if (ops->kind && kind == ops->kind)
      return ops;
  return nullptr;
}

net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
                             void (*setup)(net_device *), unsigned int txqs, unsigned int rxqs) {
  Kernel &k = Kernel::current();
  k.trace(std::string("alloc_netdev_mqs(") + (name ? name : "") + ")");
  // The injected failure comes before the argument checks, so a planned fault yields null without
  // a bad-arguments warning.
  if (k.should_fail(Fault::alloc_netdev, nullptr))
    return nullptr;
  if (!name || strnlen(name, IFNAMSIZ) >= IFNAMSIZ || sizeof_priv < 0 || !setup) {
    k.warn("alloc_netdev_mqs: bad arguments");
    return nullptr;
  }
  if (txqs < 1 || rxqs < 1) {
    k.warn("alloc_netdev_mqs: a device needs at least one queue");
    return nullptr;
  }
  // The driver's private area shares one zeroed block with the device, so a single free releases
  // both; the hardware address is a separate block.
  auto *dev = static_cast<net_device *>(std::calloc(1, sizeof(net_device) + sizeof_priv));
  auto *addr = static_cast<u8 *>(std::calloc(1, MAX_ADDR_LEN));
  std::strncpy(dev->name, name, IFNAMSIZ - 1);
  // A default that newlink replaces with the requested namespace before the device is registered.
  dev->nd_net = core().init_net();
  dev->name_assign_type = name_assign_type;
  dev->num_tx_queues = txqs;
  dev->num_rx_queues = rxqs;
  dev->dev_addr = addr;
  dev->sizeof_priv = static_cast<u64>(sizeof_priv);
  core().live_devices++;
  // setup is driver code, so it must run on a processor. It comes last and can therefore read or
  // override the fields filled in above.
  Kernel::require_cpu("a device set-up routine");
  setup(dev);
  return dev;
}

void ether_setup(net_device *dev) {
  dev->type = ARPHRD_ETHER;
  dev->hard_header_len = ETH_HLEN;
  dev->mtu = ETH_DATA_LEN;
  dev->min_mtu = ETH_MIN_MTU;
  dev->max_mtu = ETH_DATA_LEN;
  dev->addr_len = ETH_ALEN;
  dev->tx_queue_len = 1000;
  // flags is assigned, so bits set earlier are lost, while priv_flags below keeps what it had.
  dev->flags = IFF_BROADCAST | IFF_MULTICAST;
  dev->priv_flags |= IFF_TX_SKB_SHARING;
  std::memset(dev->broadcast, 0xff, ETH_ALEN);
}

int register_netdevice(net_device *dev) {
  Kernel &k = Kernel::current();
  assert_rtnl("register_netdevice");
  int err = 0;
  // An injected failure leaves before the name is resolved, so the device is untouched.
  if (k.should_fail(Fault::register_netdevice, &err)) {
    k.trace("register_netdevice(" + dev_name(dev) + ") = " + std::to_string(err));
    return err;
  }
  if (dev->reg_state != NETREG_UNINITIALIZED) {
    k.warn("register_netdevice of a device registered before");
    return -EINVAL;
  }
  // The final name is settled before ndo_init, so the driver sees "eth0" there, not "eth%d". The
  // interface index is not yet assigned at that point.
  err = assign_name(dev);
  if (!err && dev->netdev_ops && dev->netdev_ops->ndo_init)
    err = dev->netdev_ops->ndo_init(dev);
  if (!err && dev->pcpu_stat_type == NETDEV_PCPU_STAT_LSTATS) {
    dev->lstats = static_cast<pcpu_lstats *>(k.alloc_percpu(sizeof(pcpu_lstats), alignof(pcpu_lstats)));
    if (!dev->lstats)
      err = -ENOMEM;
  } else if (!err && dev->pcpu_stat_type != NETDEV_PCPU_STAT_NONE) {
    err = -EOPNOTSUPP;  // only the per-CPU statistics type the core knows
  }
  k.trace("register_netdevice(" + dev_name(dev) + ") = " + std::to_string(err));
  if (err)
    return err;
  // The device becomes visible to name lookups only from here on. On the error returns above it is
  // not listed, and the caller still has to free it.
  net *ns = dev->nd_net;
  dev->ifindex = ++ns->last_ifindex;
  dev->reg_state = NETREG_REGISTERED;
  dev->state |= u64{1} << __LINK_STATE_PRESENT;
  ns->devices.push_back(dev);
  return 0;
}

void unregister_netdevice(net_device *dev) {
  Kernel &k = Kernel::current();
  assert_rtnl("unregister_netdevice");
  if (dev->reg_state != NETREG_REGISTERED) {
    k.warn("unregister_netdevice of a device not registered");
    return;
  }
  k.trace("unregister_netdevice(" + dev_name(dev) + ")");
  // Taking the device off the list first means a lookup by name made from ndo_stop or ndo_uninit
  // no longer finds it.
  auto &list = dev->nd_net->devices;
  list.erase(std::remove(list.begin(), list.end(), dev), list.end());
  if ((dev->flags & IFF_UP) && dev->netdev_ops && dev->netdev_ops->ndo_stop)
    dev->netdev_ops->ndo_stop(dev);
  dev->flags &= ~IFF_UP;
  if (dev->netdev_ops && dev->netdev_ops->ndo_uninit)
    dev->netdev_ops->ndo_uninit(dev);
  dev->reg_state = NETREG_UNREGISTERED;
  // The counters outlive ndo_stop and ndo_uninit, which may still use them. The pointer is then
  // cleared so that free_netdev does not hand the same block to free_percpu again.
  k.free_percpu(dev->lstats);
  dev->lstats = nullptr;
  if (dev->priv_destructor)
    dev->priv_destructor(dev);
  // With needs_free_netdev set, dev is gone when this function returns. Otherwise it waits in
  // unregistered_ until its owner calls free_netdev or shutdown clears it up.
  if (dev->needs_free_netdev)
    free_netdev(dev);
  else
    core().unregistered_.push_back(dev);
}

void free_netdev(net_device *dev) {
  Kernel &k = Kernel::current();
  if (!dev)
    return;
  k.trace("free_netdev(" + dev_name(dev) + ")");
  // A registered device is kept, since its namespace's list still points to it.
  if (dev->reg_state == NETREG_REGISTERED) {
    k.warn("free_netdev of a registered device");
    return;
  }
  auto &u = core().unregistered_;
  // Erases nothing for a device that was never registered, such as one whose registration failed.
  u.erase(std::remove(u.begin(), u.end(), dev), u.end());
  k.free_percpu(dev->lstats);
  std::free(const_cast<u8 *>(dev->dev_addr));
  std::free(dev);
  core().live_devices--;
}

void dev_addr_mod(net_device *dev, unsigned int offset, const void *addr, u64 len) {
  // The offset is compared first so that the subtraction cannot wrap. With a 6-byte address,
  // offset 4 allows at most 2 bytes, and offset 7 is refused before anything is subtracted.
  if (offset > dev->addr_len || len > u64{dev->addr_len} - offset || dev->addr_len > MAX_ADDR_LEN) {
    Kernel::current().warn("dev_addr_mod past the device's address length");
    return;
  }
  std::memcpy(const_cast<u8 *>(dev->dev_addr) + offset, addr, len);
}

int eth_mac_addr(net_device *dev, void *p) {
  const auto *sa = static_cast<const hw_sockaddr *>(p);
  // A running device may change its address only if it carries IFF_LIVE_ADDR_CHANGE; this is
  // tested before the address itself is looked at.
  if (!(dev->priv_flags & IFF_LIVE_ADDR_CHANGE) && (dev->flags & IFF_UP))
    return -EBUSY;
  if (!is_valid_ether_addr(sa->sa_data))
    return -EADDRNOTAVAIL;
  dev_addr_mod(dev, 0, sa->sa_data, ETH_ALEN);
  return 0;
}

int eth_validate_addr(net_device *dev) {
  return is_valid_ether_addr(dev->dev_addr) ? 0 : -EADDRNOTAVAIL;
}

int ethtool_op_get_ts_info(net_device *, ethtool_ts_info *info) {
  info->so_timestamping =
      SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
  // An index of -1 tells the caller that the device has no hardware clock.
  info->phc_index = -1;
  return 0;
}

void netif_carrier_on(net_device *dev) {
  // The bit means "no carrier", so link up clears it. A freshly allocated device has a zeroed
  // state and counts as having carrier until something calls netif_carrier_off.
  dev->state &= ~(u64{1} << __LINK_STATE_NOCARRIER);
  dev->operstate = IF_OPER_UP;
}

void netif_carrier_off(net_device *dev) {
  dev->state |= u64{1} << __LINK_STATE_NOCARRIER;
  dev->operstate = IF_OPER_DOWN;
}

bool netif_carrier_ok(const net_device *dev) { return !(dev->state & (u64{1} << __LINK_STATE_NOCARRIER)); }

// Each counter is read as one 64-bit value; writers may be mid-packet.
void dev_lstats_read(net_device *dev, u64 *packets, u64 *bytes) {
  Kernel &k = Kernel::current();
  u64 p = 0, b = 0;
  for (int cpu = 0; cpu < k.cpus(); cpu++) {
    // lstats must have been allocated, which register_netdevice does for NETDEV_PCPU_STAT_LSTATS.
    // The two relaxed loads are separate, so a total can include a packet whose bytes are not yet
    // counted, or the reverse.
    pcpu_lstats *s = k.per_cpu_ptr(dev->lstats, cpu);
    p += std::atomic_ref<u64>(s->packets).load(std::memory_order_relaxed);
    b += std::atomic_ref<u64>(s->bytes).load(std::memory_order_relaxed);
  }
  *packets = p;
  *bytes = b;
}

void skb_clone_tx_timestamp(sk_buff *) { core().tx_clone_timestamps++; }

void skb_tstamp_tx(sk_buff *, skb_shared_hwtstamps *hwtstamps) {
  core().sw_timestamps++;
  // Every call counts as a software timestamp; one that also brings hardware times is counted a
  // second time here.
  if (hwtstamps)
    core().hw_timestamps_given++;
}

sk_buff *alloc_skb(u32 len) {
  auto *skb = static_cast<sk_buff *>(std::calloc(1, sizeof(sk_buff)));
  // Rounds the data area up to a multiple of 8, so 61 bytes become 64. The shared info sits
  // directly behind it, at head + end, and is thereby aligned.
  const u32 end = (len + 7) & ~7u;
  skb->head = static_cast<u8 *>(std::calloc(1, end + sizeof(skb_shared_info)));
  skb->data = skb->head;
  skb->len = len;
  // len and tail cover the full requested length, so the new packet already holds len zero bytes.
  skb->tail = len;
  skb->end = end;
  skb->users = 1;
  core().live_skbs++;
  return skb;
}

namespace {
void release_skb(sk_buff *skb) {
  // A wrong user count gives a warning, and the memory is freed regardless. The two callers differ
  // just in which counter they raise, so tests can tell delivered packets from dropped ones.
  if (skb->users != 1)
    Kernel::current().warn("packet freed while still shared");
  std::free(skb->head);
  std::free(skb);
  core().live_skbs--;
}
}  // namespace

void consume_skb(sk_buff *skb) {
  if (!skb)
    return;
  core().consumed_skbs++;
  release_skb(skb);
}

void kfree_skb(sk_buff *skb) {
  if (!skb)
    return;
  core().dropped_skbs++;
  release_skb(skb);
}

netdev_tx_t dev_queue_xmit(net_device *dev, sk_buff *skb) {
  Kernel::require_cpu("dev_queue_xmit");
  // The packet belongs to this function from the call on. A device that is down drops it and still
  // reports NETDEV_TX_OK, because the caller must not send or free it again.
  if (!(dev->flags & IFF_UP) || dev->reg_state != NETREG_REGISTERED) {
    kfree_skb(skb);
    return NETDEV_TX_OK;
  }
  skb->dev = dev;
  // Drivers marked lltx do their own transmit locking and may run here in parallel. The others
  // share one lock across devices.
  if (dev->lltx)
    return dev->netdev_ops->ndo_start_xmit(skb, dev);
  std::lock_guard g(core().tx_lock);
  return dev->netdev_ops->ndo_start_xmit(skb, dev);
}

int dev_open(net_device *dev) {
  return under_rtnl("dev_open", [&] {
    int err = 0;
    if (dev->netdev_ops->ndo_validate_addr)
      err = dev->netdev_ops->ndo_validate_addr(dev);
    if (!err && dev->netdev_ops->ndo_open)
      err = dev->netdev_ops->ndo_open(dev);
    // IFF_UP is set after ndo_open succeeds, so a failed check or open leaves dev_queue_xmit
    // dropping packets as before.
    if (!err) {
      dev->flags |= IFF_UP;
      if (dev->netdev_ops->ndo_set_rx_mode)
        dev->netdev_ops->ndo_set_rx_mode(dev);
    }
    return err;
  });
}

void dev_get_stats(net_device *dev, rtnl_link_stats64 *stats) {
  Kernel::require_cpu("dev_get_stats");
  *stats = {};
  if (dev->netdev_ops->ndo_get_stats64)
    dev->netdev_ops->ndo_get_stats64(dev, stats);
}

int ethtool_get_ts_info(net_device *dev, ethtool_ts_info *info) {
  Kernel::require_cpu("ethtool_get_ts_info");
  *info = {};
  if (!dev->ethtool_ops || !dev->ethtool_ops->get_ts_info)
    return -EOPNOTSUPP;
  return dev->ethtool_ops->get_ts_info(dev, info);
}

int __rtnl_link_register(rtnl_link_ops *ops) {
  Kernel &k = Kernel::current();
  assert_rtnl("__rtnl_link_register");
  int err = 0;
  // An injected failure has already filled err, so the empty branch skips the real checks and
  // keeps that value.
  if (k.should_fail(Fault::rtnl_link_register, &err)) {
  } else if (!ops->kind || !*ops->kind) {
    err = -EINVAL;
  } else if (core().find_link_ops(ops->kind)) {
    err = -EEXIST;
  }
  k.trace(std::string("__rtnl_link_register(") + (ops->kind ? ops->kind : "") + ") = " + std::to_string(err));
  if (err)
    return err;
  // The default removal of a link; this is why link ops are writable data.
  if (ops->setup && !ops->dellink)
    ops->dellink = default_dellink;
  // The pointer itself is stored, so ops must stay valid until __rtnl_link_unregister takes it
  // out.
  core().link_ops.push_back(ops);
  return 0;
}

void __rtnl_link_unregister(rtnl_link_ops *ops) {
  Kernel &k = Kernel::current();
  assert_rtnl("__rtnl_link_unregister");
  if (!k.pernet_is_write_held())
    k.warn("__rtnl_link_unregister called without pernet_ops_rwsem");
  k.trace(std::string("__rtnl_link_unregister(") + (ops->kind ? ops->kind : "") + ")");
  for (auto &ns : core().nets_) {
    // The devices are collected first because dellink removes them from ns->devices, which would
    // upset a loop running over that list. This happens while ops is still registered.
    std::vector<net_device *> doomed;
    for (net_device *d : ns->devices)
      if (d->rtnl_link_ops == ops)
        doomed.push_back(d);
    for (net_device *d : doomed)
      ops->dellink(d, nullptr);
  }
  auto &l = core().link_ops;
  if (std::find(l.begin(), l.end(), ops) == l.end())
    k.warn("__rtnl_link_unregister of a kind never registered");
  l.erase(std::remove(l.begin(), l.end(), ops), l.end());
}

void rtnl_link_unregister(rtnl_link_ops *ops) {
  Kernel &k = Kernel::current();
  k.trace(std::string("rtnl_link_unregister(") + (ops->kind ? ops->kind : "") + ")");
  // The pernet semaphore is taken before the rtnetlink lock and released after it.
  // __rtnl_link_unregister warns if either is not held.
  k.pernet_down_write();
  k.rtnl_lock_internal();
  __rtnl_link_unregister(ops);
  k.rtnl_unlock_internal();
  k.pernet_up_write();
}

namespace {

int newlink(net *ns, const char *kind, const char *ifname, nlattr *tb[IFLA_MAX + 1]) {
  const rtnl_link_ops *ops = core().find_link_ops(kind);
  if (!ops)
    return -EOPNOTSUPP;
  // Sizes are checked before anything reads the attributes: an MTU must carry exactly 4 bytes. The
  // exact address length is checked later, since addr_len is known only after setup has run.
  if ((tb[IFLA_MTU] && tb[IFLA_MTU]->nla_len != NLA_HDRLEN + 4) ||
      (tb[IFLA_ADDRESS] && tb[IFLA_ADDRESS]->nla_len > NLA_HDRLEN + MAX_ADDR_LEN))
    return -EINVAL;
  if (ops->validate) {
    nlattr *data[1] = {nullptr};
    if (int err = ops->validate(tb, data, nullptr))
      return err;
  }
  // Without a requested name, a kind "foo" gives "foo%d", which registration turns into foo0 if
  // that is free.
  const std::string pattern = ifname ? ifname : std::string(kind) + "%d";
  net_device *dev = alloc_netdev_mqs(static_cast<int>(ops->priv_size), pattern.c_str(),
                                     ifname ? NET_NAME_USER : NET_NAME_ENUM, ops->setup, 1, 1);
  if (!dev)
    return -ENOMEM;
  // This must precede registration, which searches for names and lists the device in nd_net.
  dev->nd_net = ns;
  dev->rtnl_link_ops = ops;
  int err = 0;
  if (tb[IFLA_MTU]) {
    u32 mtu;
    std::memcpy(&mtu, nla_data(tb[IFLA_MTU]), sizeof mtu);
    // A max_mtu of 0 means there is no upper limit.
    if (mtu < dev->min_mtu || (dev->max_mtu && mtu > dev->max_mtu))
      err = -EINVAL;
    else
      dev->mtu = mtu;
  }
  if (!err && tb[IFLA_ADDRESS]) {
    const u32 len = tb[IFLA_ADDRESS]->nla_len - NLA_HDRLEN;
    if (len != dev->addr_len) {
      err = -EINVAL;
    } else {
      dev_addr_mod(dev, 0, nla_data(tb[IFLA_ADDRESS]), len);
      dev->addr_assign_type = NET_ADDR_SET;
    }
  }
  if (!err)
    err = ops->newlink ? ops->newlink(ns, dev, tb, nullptr, nullptr) : register_netdevice(dev);
  // The failed device is freed here, so a newlink callback that returns an error must neither have
  // freed it nor left it registered.
  if (err)
    free_netdev(dev);
  return err;
}

}  // namespace

int rtnl_newlink(net *ns, const char *kind, const char *ifname, nlattr *tb[IFLA_MAX + 1]) {
  return under_rtnl("rtnl_newlink", [&] { return newlink(ns, kind, ifname, tb); });
}

int rtnl_dellink(net *ns, const char *ifname) {
  return under_rtnl("rtnl_dellink", [&] {
    net_device *dev = core().dev_get_by_name(ns, ifname);
    if (!dev)
      return -ENODEV;
    // A device that was not created through a link kind has no ops and cannot be removed by
    // request.
    if (!dev->rtnl_link_ops || !dev->rtnl_link_ops->dellink)
      return -EOPNOTSUPP;
    dev->rtnl_link_ops->dellink(dev, nullptr);
    return 0;
  });
}

int rtnl_set_carrier(net_device *dev, bool on) {
  return under_rtnl("rtnl_set_carrier", [&] {
    return dev->netdev_ops->ndo_change_carrier ? dev->netdev_ops->ndo_change_carrier(dev, on) : -EOPNOTSUPP;
  });
}

int rtnl_set_mtu(net_device *dev, int mtu) {
  return under_rtnl("rtnl_set_mtu", [&] {
    // Negative values are caught before the cast: -1 would become 4294967295 and pass when max_mtu
    // is 0.
    if (mtu < 0 || static_cast<u32>(mtu) < dev->min_mtu || (dev->max_mtu && static_cast<u32>(mtu) > dev->max_mtu))
      return -EINVAL;
    // A driver with its own ndo_change_mtu is left to store the new value itself; the core writes
    // dev->mtu just for the others.
    if (dev->netdev_ops->ndo_change_mtu)
      return dev->netdev_ops->ndo_change_mtu(dev, mtu);
    dev->mtu = static_cast<u32>(mtu);
    return 0;
  });
}

int rtnl_set_address(net_device *dev, const u8 addr[ETH_ALEN]) {
  return under_rtnl("rtnl_set_address", [&] {
    if (!dev->netdev_ops->ndo_set_mac_address)
      return -EOPNOTSUPP;
    // The bare address is wrapped in the socket-address form that eth_mac_addr expects behind its
    // void pointer. The address is marked as set by the user only once the driver accepts it.
    hw_sockaddr sa{};
    sa.sa_family = ARPHRD_ETHER;
    std::memcpy(sa.sa_data, addr, ETH_ALEN);
    const int err = dev->netdev_ops->ndo_set_mac_address(dev, &sa);
    if (!err)
      dev->addr_assign_type = NET_ADDR_SET;
    return err;
  });
}

}  // namespace kernel
