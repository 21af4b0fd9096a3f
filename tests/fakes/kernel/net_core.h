// The network core of the harness's kernel proper: network namespaces,
// device allocation, naming and registration, rtnetlink link kinds and link
// requests, carrier, addresses, MTU, per-CPU statistics, packet buffers and
// their time-stamp hooks. Host code (tests only).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel.h"

// A network namespace.
struct net {
  int id = 0;
  int last_ifindex = 0;
  std::vector<net_device *> devices;
};

namespace kernel {

// The address argument of ndo_set_mac_address.
struct hw_sockaddr {
  u16 sa_family;
  u8 sa_data[14];
};

class NetCore {
 public:
  NetCore();
  ~NetCore();
  void shutdown();  // frees what is left; the kernel proper calls it last

  net *init_net() { return nets_.front().get(); }
  net *create_net();
  std::vector<net *> nets();

  net_device *dev_get_by_name(net *ns, std::string_view name);
  std::vector<std::string> device_names(net *ns);

  // Kinds registered through __rtnl_link_register.
  const rtnl_link_ops *find_link_ops(std::string_view kind);

  std::atomic<long> live_devices{0};
  std::atomic<long> live_skbs{0};
  std::atomic<u64> consumed_skbs{0};
  std::atomic<u64> dropped_skbs{0};
  std::atomic<u64> tx_clone_timestamps{0};
  std::atomic<u64> sw_timestamps{0};
  std::atomic<u64> hw_timestamps_given{0};

  // Internal to the core (rtnl held where the exported functions need it).
  std::vector<rtnl_link_ops *> link_ops;
  std::vector<std::unique_ptr<net>> nets_;
  std::vector<net_device *> unregistered_;  // unregistered, not freed by the core
  std::mutex tx_lock;                       // for devices without lltx
};

// rtnetlink requests from user space; each takes the rtnetlink lock.
// tb is indexed by IFLA_*; entries may be null.
int rtnl_newlink(net *ns, const char *kind, const char *ifname, nlattr *tb[IFLA_MAX + 1]);
int rtnl_dellink(net *ns, const char *ifname);
int rtnl_set_carrier(net_device *dev, bool on);
int rtnl_set_mtu(net_device *dev, int mtu);
int rtnl_set_address(net_device *dev, const u8 addr[ETH_ALEN]);

// Device operations the core performs for user space.
int dev_open(net_device *dev);
bool netif_carrier_ok(const net_device *dev);
void dev_get_stats(net_device *dev, rtnl_link_stats64 *stats);
int ethtool_get_ts_info(net_device *dev, ethtool_ts_info *info);
void unregister_netdevice(net_device *dev);

// Packet buffers: len bytes of data, shared info after them.
sk_buff *alloc_skb(u32 len);
void kfree_skb(sk_buff *skb);
netdev_tx_t dev_queue_xmit(net_device *dev, sk_buff *skb);

}  // namespace kernel
