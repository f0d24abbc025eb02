// The registry allow-list's egress filter for the engine's restricted cgroups: a packet
// leaves only when its destination is an allowed address or lies in an allowed network of
// its family; every packet it drops is reported (destination, then source) to init.
// Built twice: with ring buffers for the events, and with queue maps for kernels that have
// no ring buffers (ALLOWLIST_QUEUES).
#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_endian.h>

#define ETH_P_IP 0x0800
#define ETH_P_IPV6 0x86DD

// Addresses as on the wire, first octet first.
struct addr4 {
  __u8 b[4];
};
struct addr6 {
  __u8 b[16];
};
struct blocked_packet {
  struct addr4 dst;
  struct addr4 src;
};
struct blocked_packet6 {
  struct addr6 dst;
  struct addr6 src;
};
struct trie_key {
  __u32 prefixlen;
  struct addr4 addr;
};
struct trie_key6 {
  __u32 prefixlen;
  struct addr6 addr;
};

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 65536);
  __type(key, struct addr4);
  __type(value, struct addr4);
} allowed_map SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 65536);
  __type(key, struct addr6);
  __type(value, struct addr6);
} allowed_map6 SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_LPM_TRIE);
  __uint(max_entries, 1024);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, struct trie_key);
  __type(value, __u64);
} allowed_trie SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_LPM_TRIE);
  __uint(max_entries, 1024);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, struct trie_key6);
  __type(value, __u64);
} allowed_trie6 SEC(".maps");

#ifdef ALLOWLIST_QUEUES
struct {
  __uint(type, BPF_MAP_TYPE_QUEUE);
  __uint(max_entries, 4096);
  __type(value, struct blocked_packet);
} blocked_packets SEC(".maps");
struct {
  __uint(type, BPF_MAP_TYPE_QUEUE);
  __uint(max_entries, 4096);
  __type(value, struct blocked_packet6);
} blocked_packets6 SEC(".maps");
// A full queue drops its oldest record: the latest drops are the ones worth reading.
#define REPORT(map, rec) bpf_map_push_elem(&map, &rec, BPF_EXIST)
#else
struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 256 * 1024);
} blocked_packets SEC(".maps");
struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 256 * 1024);
} blocked_packets6 SEC(".maps");
#define REPORT(map, rec) bpf_ringbuf_output(&map, &rec, sizeof(rec), 0)
#endif

// Offsets in the IP headers; a cgroup socket buffer starts at the network header.
#define IP4_SRC 12
#define IP6_SRC 8

static __always_inline int egress4(struct __sk_buff *skb) {
  struct blocked_packet p = {};
  if (bpf_skb_load_bytes(skb, IP4_SRC, &p.src, 4) || bpf_skb_load_bytes(skb, IP4_SRC + 4, &p.dst, 4)) return 0;
  if (bpf_map_lookup_elem(&allowed_map, &p.dst)) return 1;
  struct trie_key k = {.prefixlen = 32, .addr = p.dst};
  if (bpf_map_lookup_elem(&allowed_trie, &k)) return 1;
  REPORT(blocked_packets, p);
  return 0;
}

static __always_inline int egress6(struct __sk_buff *skb) {
  struct blocked_packet6 p = {};
  if (bpf_skb_load_bytes(skb, IP6_SRC, &p.src, 16) || bpf_skb_load_bytes(skb, IP6_SRC + 16, &p.dst, 16)) return 0;
  if (bpf_map_lookup_elem(&allowed_map6, &p.dst)) return 1;
  struct trie_key6 k = {.prefixlen = 128, .addr = p.dst};
  if (bpf_map_lookup_elem(&allowed_trie6, &k)) return 1;
  REPORT(blocked_packets6, p);
  return 0;
}

SEC("cgroup_skb/egress")
int egress(struct __sk_buff *skb) {
  if (skb->protocol == bpf_htons(ETH_P_IP)) return egress4(skb);
  if (skb->protocol == bpf_htons(ETH_P_IPV6)) return egress6(skb);
  return 1;
}

char LICENSE[] SEC("license") = "GPL";
