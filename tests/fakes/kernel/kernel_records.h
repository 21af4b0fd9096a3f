// Records, constants and exported declarations of the kernel proper that
// loadable modules are compiled against. Included by modules (freestanding,
// kernel code model, -DKERNEL_MODULE) and by the host harness that plays the
// kernel proper; the layout is frozen by the module_layout version.
#pragma once

#include <boot/types.h>

// Release string the version banner begins with, and the version magic a
// module must carry to be accepted.
#define KERNEL_RELEASE "1.0.0-kelvo"
#define VERMAGIC_STRING KERNEL_RELEASE " SMP preempt mod_unload modversions "

// Error numbers (the kernel proper's and the C library's agree).
#ifndef ENOENT
#define ENOENT 2
#endif
#ifndef ENOEXEC
#define ENOEXEC 8
#endif
#ifndef ENOMEM
#define ENOMEM 12
#endif
#ifndef EBUSY
#define EBUSY 16
#endif
#ifndef EEXIST
#define EEXIST 17
#endif
#ifndef ENODEV
#define ENODEV 19
#endif
#ifndef EINVAL
#define EINVAL 22
#endif
#ifndef ENOSPC
#define ENOSPC 28
#endif
#ifndef ENODATA
#define ENODATA 61
#endif
#ifndef EBADMSG
#define EBADMSG 74
#endif
#ifndef EOPNOTSUPP
#define EOPNOTSUPP 95
#endif
#ifndef EADDRNOTAVAIL
#define EADDRNOTAVAIL 99
#endif
#ifndef ENOKEY
#define ENOKEY 126
#endif
#ifndef EKEYREJECTED
#define EKEYREJECTED 129
#endif

enum : u32 {
  MODULE_NAME_LEN = 64 - sizeof(u64),
  IFNAMSIZ = 16,
  ETH_ALEN = 6,
  ETH_HLEN = 14,
  ETH_DATA_LEN = 1500,
  ETH_MIN_MTU = 68,
  MAX_ADDR_LEN = 32,
  ARPHRD_ETHER = 1,
  NLA_HDRLEN = 4,
};

// net_device::flags
enum : u32 {
  IFF_UP = 0x1,
  IFF_BROADCAST = 0x2,
  IFF_NOARP = 0x80,
  IFF_MULTICAST = 0x1000,
};

// net_device::priv_flags
enum : u64 {
  IFF_LIVE_ADDR_CHANGE = 0x8000,
  IFF_TX_SKB_SHARING = 0x10000,
  IFF_NO_QUEUE = 0x80000,
};

// Bits of net_device::state.
enum : u32 { __LINK_STATE_START = 0, __LINK_STATE_PRESENT = 1, __LINK_STATE_NOCARRIER = 2 };

enum netdev_reg_state : u8 {
  NETREG_UNINITIALIZED = 0,
  NETREG_REGISTERED,
  NETREG_UNREGISTERING,
  NETREG_UNREGISTERED,
};

// How a device got its name (alloc_netdev_mqs) and its address.
enum : u8 { NET_NAME_UNKNOWN = 0, NET_NAME_ENUM = 1, NET_NAME_PREDICTABLE = 2, NET_NAME_USER = 3 };
// net_device::operstate
enum : u8 { IF_OPER_UNKNOWN = 0, IF_OPER_DOWN = 2, IF_OPER_UP = 6 };

enum : u8 { NET_ADDR_PERM = 0, NET_ADDR_RANDOM = 1, NET_ADDR_STOLEN = 2, NET_ADDR_SET = 3 };

enum netdev_stat_type : u8 {
  NETDEV_PCPU_STAT_NONE = 0,
  NETDEV_PCPU_STAT_LSTATS = 1,
  NETDEV_PCPU_STAT_TSTATS = 2,
  NETDEV_PCPU_STAT_DSTATS = 3,
};

enum netdev_tx : int { NETDEV_TX_OK = 0x00, NETDEV_TX_BUSY = 0x10 };
typedef enum netdev_tx netdev_tx_t;

// Device feature bits.
typedef u64 netdev_features_t;
enum netdev_feature_bit : int {
  NETIF_F_SG_BIT = 0,
  NETIF_F_HW_CSUM_BIT = 3,
  NETIF_F_HIGHDMA_BIT = 5,
  NETIF_F_FRAGLIST_BIT = 6,
  NETIF_F_TSO_BIT = 16,
  NETIF_F_TSO_ECN_BIT = 18,
  NETIF_F_TSO_MANGLEID_BIT = 19,
  NETIF_F_TSO6_BIT = 20,
  NETIF_F_GSO_GRE_BIT = 22,
  NETIF_F_GSO_GRE_CSUM_BIT = 23,
  NETIF_F_GSO_IPXIP4_BIT = 24,
  NETIF_F_GSO_IPXIP6_BIT = 25,
  NETIF_F_GSO_UDP_TUNNEL_BIT = 26,
  NETIF_F_GSO_UDP_TUNNEL_CSUM_BIT = 27,
  NETIF_F_GSO_SCTP_BIT = 30,
  NETIF_F_GSO_UDP_L4_BIT = 33,
  NETIF_F_GSO_FRAGLIST_BIT = 34,
};
#define __NETIF_F(name) ((netdev_features_t)1 << NETIF_F_##name##_BIT)

// skb_shared_info::tx_flags
enum : u8 { SKBTX_HW_TSTAMP = 1, SKBTX_SW_TSTAMP = 2 };

// ethtool_ts_info::so_timestamping
enum : u32 {
  SOF_TIMESTAMPING_TX_SOFTWARE = 1u << 1,
  SOF_TIMESTAMPING_RX_SOFTWARE = 1u << 3,
  SOF_TIMESTAMPING_SOFTWARE = 1u << 4,
};

// Link attributes of rtnetlink requests (index into the attribute table).
enum : int { IFLA_UNSPEC = 0, IFLA_ADDRESS = 1, IFLA_BROADCAST = 2, IFLA_IFNAME = 3, IFLA_MTU = 4, IFLA_MAX = 4 };

struct net_device;
struct sk_buff;
struct module;
struct net;
struct rw_semaphore;  // the kernel proper's own; modules only pass its address
struct netlink_ext_ack;

struct list_head {
  list_head *next;
  list_head *prev;
};

// Identifies a lock class; only its address matters.
struct lock_class_key {
  char unused[0];
};

struct nlattr {
  u16 nla_len;  // header included
  u16 nla_type;
};

struct pcpu_lstats {
  u64 packets;
  u64 bytes;
};

struct rtnl_link_stats64 {
  u64 rx_packets;
  u64 tx_packets;
  u64 rx_bytes;
  u64 tx_bytes;
  u64 rx_errors;
  u64 tx_errors;
  u64 rx_dropped;
  u64 tx_dropped;
  u64 multicast;
  u64 collisions;
};

struct ethtool_ts_info {
  u32 cmd;
  u32 so_timestamping;
  s32 phc_index;
  u32 tx_types;
  u32 rx_filters;
};

struct skb_shared_hwtstamps {
  u64 hwtstamp;
};

struct skb_shared_info {
  u8 flags;
  u8 meta_len;
  u8 nr_frags;
  u8 tx_flags;
  u16 gso_size;
  u16 gso_segs;
  u32 gso_type;
  u32 tskey;
};

struct sk_buff {
  sk_buff *next;
  sk_buff *prev;
  net_device *dev;
  u32 len;
  u32 data_len;
  u16 protocol;
  u16 mac_len;
  u32 users;
  u32 tail;  // offsets from head
  u32 end;   // skb_shared_info sits here
  u8 *head;
  u8 *data;
};

struct net_device_ops {
  int (*ndo_init)(net_device *dev);
  void (*ndo_uninit)(net_device *dev);
  int (*ndo_open)(net_device *dev);
  int (*ndo_stop)(net_device *dev);
  netdev_tx_t (*ndo_start_xmit)(sk_buff *skb, net_device *dev);
  void (*ndo_set_rx_mode)(net_device *dev);
  int (*ndo_set_mac_address)(net_device *dev, void *addr);
  int (*ndo_validate_addr)(net_device *dev);
  int (*ndo_change_mtu)(net_device *dev, int new_mtu);
  void (*ndo_get_stats64)(net_device *dev, rtnl_link_stats64 *storage);
  int (*ndo_change_carrier)(net_device *dev, bool new_carrier);
};

struct ethtool_ops {
  u32 (*get_link)(net_device *dev);
  int (*get_ts_info)(net_device *dev, ethtool_ts_info *info);
};

struct rtnl_link_ops {
  list_head list;
  const char *kind;
  u64 priv_size;
  void (*setup)(net_device *dev);
  u32 maxtype;
  bool netns_refund;
  const void *policy;
  int (*validate)(nlattr *tb[], nlattr *data[], netlink_ext_ack *extack);
  int (*newlink)(net *src_net, net_device *dev, nlattr *tb[], nlattr *data[], netlink_ext_ack *extack);
  void (*dellink)(net_device *dev, list_head *head);
};

struct net_device {
  char name[IFNAMSIZ];
  list_head dev_list;
  net *nd_net;
  u64 state;
  u32 flags;
  s32 ifindex;
  u64 priv_flags;
  netdev_features_t features;
  netdev_features_t hw_features;
  netdev_features_t hw_enc_features;
  netdev_features_t vlan_features;
  const net_device_ops *netdev_ops;
  const struct ethtool_ops *ethtool_ops;
  const struct rtnl_link_ops *rtnl_link_ops;
  u32 mtu;
  u32 min_mtu;
  u32 max_mtu;
  u32 tx_queue_len;
  u32 num_tx_queues;
  u32 num_rx_queues;
  u16 type;
  u16 hard_header_len;
  u8 addr_len;
  u8 addr_assign_type;
  u8 name_assign_type;
  u8 pcpu_stat_type;
  u8 reg_state;
  bool lltx;  // transmit without the per-queue lock
  u8 operstate;
  bool needs_free_netdev;
  const u8 *dev_addr;  // written through dev_addr_mod only
  u8 perm_addr[MAX_ADDR_LEN];
  u8 broadcast[MAX_ADDR_LEN];
  pcpu_lstats *lstats;  // per-CPU pointer: add this_cpu_off
  lock_class_key *qdisc_tx_busylock;
  void (*priv_destructor)(net_device *dev);
  u64 sizeof_priv;
};

struct kernel_param;

struct kernel_param_ops {
  u32 flags;
  int (*set)(const char *val, const kernel_param *kp);
  int (*get)(char *buffer, const kernel_param *kp);
  void (*free)(void *arg);
};

struct kernel_param {
  const char *name;
  module *mod;
  const kernel_param_ops *ops;
  u16 perm;
  s8 level;
  u8 flags;
  void *arg;
};

struct modversion_info {
  u64 crc;
  char name[MODULE_NAME_LEN];
};

// One patchable static call: both fields relative to their own address.
struct static_call_site {
  s32 addr;
  s32 key;
};

enum module_state : u32 {
  MODULE_STATE_LIVE = 0,
  MODULE_STATE_COMING,
  MODULE_STATE_GOING,
  MODULE_STATE_UNFORMED,
};

// The module record: the module file carries it zeroed but for name, init
// and exit; the loader fills the rest in place.
struct module {
  u32 state;
  u32 num_kp;
  list_head list;
  char name[MODULE_NAME_LEN];
  const kernel_param *kp;
  int (*init)(void);
  void (*exit)(void);
  void *core_base;
  u64 core_size;
  void *init_base;
  u64 init_size;
  const char *args;
  u64 sig_ok;
};

// Descriptor between an appended signature and the trailer MODULE_SIG_STRING;
// sig_len is big-endian.
#define MODULE_SIG_STRING "~Module signature appended~\n"
enum : u8 { PKEY_ID_PKCS7 = 2 };
struct module_signature {
  u8 algo;
  u8 hash;
  u8 id_type;
  u8 signer_len;
  u8 key_id_len;
  u8 __pad[3];
  u32 sig_len;
};

static_assert(sizeof(module_signature) == 12);
static_assert(sizeof(MODULE_SIG_STRING) - 1 == 28);
static_assert(sizeof(lock_class_key) == 0);
static_assert(sizeof(nlattr) == 4);
static_assert(sizeof(pcpu_lstats) == 16);
static_assert(sizeof(rtnl_link_stats64) == 80);
static_assert(sizeof(skb_shared_info) == 16);
static_assert(sizeof(sk_buff) == 64);
static_assert(sizeof(net_device_ops) == 88);
static_assert(sizeof(rtnl_link_ops) == 80);
static_assert(sizeof(net_device) == 264);
static_assert(sizeof(kernel_param) == 40);
static_assert(__builtin_offsetof(kernel_param, perm) == 24);
static_assert(__builtin_offsetof(kernel_param, arg) == 32);
static_assert(sizeof(modversion_info) == 64);
static_assert(__builtin_offsetof(modversion_info, name) == 8);
static_assert(sizeof(static_call_site) == 8);
static_assert(sizeof(module) == 152);
static_assert(__builtin_offsetof(module, name) == 24);
static_assert(__builtin_offsetof(module, init) == 88);
static_assert(__builtin_offsetof(module, exit) == 96);

static inline const void *nla_data(const nlattr *nla) { return (const u8 *)nla + NLA_HDRLEN; }
static inline skb_shared_info *skb_shinfo(const sk_buff *skb) {
  return (skb_shared_info *)(skb->head + skb->end);
}
static inline bool is_multicast_ether_addr(const u8 *addr) { return addr[0] & 0x01; }
static inline bool is_zero_ether_addr(const u8 *addr) {
  return (addr[0] | addr[1] | addr[2] | addr[3] | addr[4] | addr[5]) == 0;
}
// Individual (not group, which includes broadcast) and not all zero.
static inline bool is_valid_ether_addr(const u8 *addr) {
  return !is_multicast_ether_addr(addr) && !is_zero_ether_addr(addr);
}

// Modules declare the exports from the export table (the harness declares
// the same inside its namespace).
#ifdef KERNEL_MODULE
#define KEXPORT_FUNC(ret, name, params) ret name params;
#define KEXPORT_DATA(type, name) extern type name;
#define KEXPORT_PERCPU(type, name) extern type name;
#define KEXPORT_THUNK(name) void name(void);
#define KEXPORT_STATIC_CALL(ret, name, params) ret __SCT__##name params;
extern "C" {
#include "kernel_exports.inc"
}
#undef KEXPORT_FUNC
#undef KEXPORT_DATA
#undef KEXPORT_PERCPU
#undef KEXPORT_THUNK
#undef KEXPORT_STATIC_CALL
#endif
