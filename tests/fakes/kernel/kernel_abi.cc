// Export table and layout versions of the kernel proper (host code).
#include "kernel_abi.h"

#include <boot/crc32.h>

#include <array>

#include "kernel_records.h"

namespace kernel_abi {

namespace {

// Expands the export list into a constant table of names, kinds and prototype strings, and derives
// version numbers from it and from the record declarations. A symbol's version is the CRC of its
// prototype text; the layout version is the CRC of a generated string of record sizes and member
// offsets. Both go through the same crc32. The only other state is the layout CRC, computed on
// first use and kept. Since source text and layout alone decide the numbers, an edit that changes
// either one also changes what modules must carry in their version records.
constexpr ExportEntry kExports[] = {
#define KEXPORT_FUNC(ret, n, params) {#n, ExportKind::func, #ret " " #n #params},
#define KEXPORT_DATA(type, n) {#n, ExportKind::data, #type " " #n},
#define KEXPORT_PERCPU(type, n) {#n, ExportKind::percpu, #type " " #n},
#define KEXPORT_THUNK(n) {#n, ExportKind::thunk, "void " #n "(void)"},
#define KEXPORT_STATIC_CALL(ret, n, params) {"__SCT__" #n, ExportKind::static_call, #ret " " #n #params},
#include "kernel_exports.inc"
#undef KEXPORT_FUNC
#undef KEXPORT_DATA
#undef KEXPORT_PERCPU
#undef KEXPORT_THUNK
#undef KEXPORT_STATIC_CALL
};

// Builds the text whose CRC is the layout version. Call record, then member for each listed field,
// then end; list_head comes out as "list_head:16{next@0,prev@8,};".
struct LayoutWriter {
  std::string text;
  void record(const char *name, size_t size) {
    text += name;
    text += ':';
    text += std::to_string(size);
    text += '{';
  }
  void member(const char *name, size_t offset) {
    text += name;
    text += '@';
    text += std::to_string(offset);
    text += ',';
  }
  void end() { text += "};"; }
};

}  // namespace

uint32_t crc32(const void *data, size_t len) {
  return crc32_standard(static_cast<const u8 *>(data), len);
}

std::span<const ExportEntry> export_table() { return kExports; }

// Names are compared exactly, so a static call is found only under its "__SCT__" name. The result
// points into the constant table and stays valid for the whole run; an unknown name gives null.
const ExportEntry *find_export(std::string_view name) {
  for (const auto &e : kExports)
    if (name == e.name)
      return &e;
  return nullptr;
}

// Covers the prototype without its terminating zero. Renaming a parameter therefore changes the
// version even though the compiler sees the same type, while extra spaces inside an argument do
// not, because stringizing reduces them to one.
uint32_t export_crc(const ExportEntry &entry) {
  std::string_view p = entry.prototype;
  return crc32(p.data(), p.size());
}

// Only names, sizes and offsets are written, so turning a u32 member into an s32 leaves the
// version alone, while swapping two listed members changes it. A member added to a record gets an
// entry of its own only if it is listed here too.
std::string layout_text() {
  LayoutWriter w;
// Size and offset come from the compiler and the names from the same macro arguments, so an entry
// cannot disagree with the declaration it describes.
#define RECORD(T) w.record(#T, sizeof(T))
#define M(T, m) w.member(#m, offsetof(T, m))
  RECORD(list_head); M(list_head, next); M(list_head, prev); w.end();
  // A record without members still gets an entry, "lock_class_key:0{};", so giving it a size would
  // change the version.
  RECORD(lock_class_key); w.end();
  RECORD(nlattr); M(nlattr, nla_len); M(nlattr, nla_type); w.end();
  RECORD(pcpu_lstats); M(pcpu_lstats, packets); M(pcpu_lstats, bytes); w.end();
  RECORD(rtnl_link_stats64); M(rtnl_link_stats64, rx_packets); M(rtnl_link_stats64, tx_packets);
  M(rtnl_link_stats64, rx_bytes); M(rtnl_link_stats64, tx_bytes); M(rtnl_link_stats64, rx_errors);
  M(rtnl_link_stats64, tx_errors); M(rtnl_link_stats64, rx_dropped); M(rtnl_link_stats64, tx_dropped);
  M(rtnl_link_stats64, multicast); M(rtnl_link_stats64, collisions); w.end();
  RECORD(ethtool_ts_info); M(ethtool_ts_info, cmd); M(ethtool_ts_info, so_timestamping);
  M(ethtool_ts_info, phc_index); M(ethtool_ts_info, tx_types); M(ethtool_ts_info, rx_filters); w.end();
  RECORD(skb_shared_hwtstamps); M(skb_shared_hwtstamps, hwtstamp); w.end();
  RECORD(skb_shared_info); M(skb_shared_info, flags); M(skb_shared_info, meta_len);
  M(skb_shared_info, nr_frags); M(skb_shared_info, tx_flags); M(skb_shared_info, gso_size);
  M(skb_shared_info, gso_segs); M(skb_shared_info, gso_type); M(skb_shared_info, tskey); w.end();
  RECORD(sk_buff); M(sk_buff, next); M(sk_buff, prev); M(sk_buff, dev); M(sk_buff, len);
  M(sk_buff, data_len); M(sk_buff, protocol); M(sk_buff, mac_len); M(sk_buff, users);
  M(sk_buff, tail); M(sk_buff, end); M(sk_buff, head); M(sk_buff, data); w.end();
  RECORD(net_device_ops); M(net_device_ops, ndo_init); M(net_device_ops, ndo_uninit);
  M(net_device_ops, ndo_open); M(net_device_ops, ndo_stop); M(net_device_ops, ndo_start_xmit);
  M(net_device_ops, ndo_set_rx_mode); M(net_device_ops, ndo_set_mac_address);
  M(net_device_ops, ndo_validate_addr); M(net_device_ops, ndo_change_mtu);
  M(net_device_ops, ndo_get_stats64); M(net_device_ops, ndo_change_carrier); w.end();
  RECORD(ethtool_ops); M(ethtool_ops, get_link); M(ethtool_ops, get_ts_info); w.end();
  RECORD(rtnl_link_ops); M(rtnl_link_ops, list); M(rtnl_link_ops, kind); M(rtnl_link_ops, priv_size);
  M(rtnl_link_ops, setup); M(rtnl_link_ops, maxtype); M(rtnl_link_ops, netns_refund);
  M(rtnl_link_ops, policy); M(rtnl_link_ops, validate); M(rtnl_link_ops, newlink);
  M(rtnl_link_ops, dellink); w.end();
  RECORD(net_device); M(net_device, name); M(net_device, dev_list); M(net_device, nd_net);
  M(net_device, state); M(net_device, flags); M(net_device, ifindex); M(net_device, priv_flags);
  M(net_device, features); M(net_device, hw_features); M(net_device, hw_enc_features);
  M(net_device, vlan_features); M(net_device, netdev_ops); M(net_device, ethtool_ops);
  M(net_device, rtnl_link_ops); M(net_device, mtu); M(net_device, min_mtu); M(net_device, max_mtu);
  M(net_device, tx_queue_len); M(net_device, num_tx_queues); M(net_device, num_rx_queues);
  M(net_device, type); M(net_device, hard_header_len); M(net_device, addr_len);
  M(net_device, addr_assign_type); M(net_device, name_assign_type); M(net_device, pcpu_stat_type);
  M(net_device, reg_state); M(net_device, lltx); M(net_device, operstate);
  M(net_device, needs_free_netdev); M(net_device, dev_addr); M(net_device, perm_addr);
  M(net_device, broadcast); M(net_device, lstats); M(net_device, qdisc_tx_busylock);
  M(net_device, priv_destructor); M(net_device, sizeof_priv); w.end();
  RECORD(kernel_param_ops); M(kernel_param_ops, flags); M(kernel_param_ops, set);
  M(kernel_param_ops, get); M(kernel_param_ops, free); w.end();
  RECORD(kernel_param); M(kernel_param, name); M(kernel_param, mod); M(kernel_param, ops);
  M(kernel_param, perm); M(kernel_param, level); M(kernel_param, flags); M(kernel_param, arg); w.end();
  RECORD(modversion_info); M(modversion_info, crc); M(modversion_info, name); w.end();
  RECORD(static_call_site); M(static_call_site, addr); M(static_call_site, key); w.end();
  // The padding has no entry of its own, but it shows in sig_len's offset of 8 and in the total
  // size of 12.
  RECORD(module_signature); M(module_signature, algo); M(module_signature, hash);
  M(module_signature, id_type); M(module_signature, signer_len); M(module_signature, key_id_len);
  M(module_signature, sig_len); w.end();
  RECORD(module); M(module, state); M(module, num_kp); M(module, list); M(module, name);
  M(module, kp); M(module, init); M(module, exit); M(module, core_base); M(module, core_size);
  M(module, init_base); M(module, init_size); M(module, args); M(module, sig_ok); w.end();
#undef RECORD
#undef M
  return w.text;
}

// The text is built and summed on the first call only; later calls return the stored value.
uint32_t module_layout_crc() {
  static const uint32_t crc = [] {
    std::string t = layout_text();
    return crc32(t.data(), t.size());
  }();
  return crc;
}

}  // namespace kernel_abi
