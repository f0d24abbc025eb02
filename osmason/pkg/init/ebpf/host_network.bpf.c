// The host-networking dataplane. It reports each socket that a container of the engine's
// cgroup binds (UDP) or listens on (TCP) in the engine's network namespace, and its release,
// so that init publishes the port on the host and withdraws it again. A connection or UDP
// datagram to a loopback port that no container serves goes to the host's address instead,
// as localhost means the host to a container in host networking.
#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>

#define AF_INET 2
#define AF_INET6 10
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define SOCK_STREAM 1
#define SOCK_DGRAM 2

// The kernel's own types, only the members used here; their offsets come from the running
// kernel's type information at load time.
struct in6_addr {
  union {
    __u8 u6_addr8[16];
  } in6_u;
} __attribute__((preserve_access_index));
struct net {
  __u64 net_cookie;
} __attribute__((preserve_access_index));
struct possible_net_t {
  struct net *net;
} __attribute__((preserve_access_index));
struct sock_common {
  __be32 skc_rcv_saddr;
  __u16 skc_num;
  unsigned short skc_family;
  unsigned char skc_ipv6only : 1;
  struct possible_net_t skc_net;
  struct in6_addr skc_v6_rcv_saddr;
} __attribute__((preserve_access_index));
struct sock {
  struct sock_common __sk_common;
  __u16 sk_protocol;
} __attribute__((preserve_access_index));
struct socket {
  struct sock *sk;
} __attribute__((preserve_access_index));

// Set by init before the load.
const volatile __u64 norvakd_cgid = 0;
const volatile __u64 norvakd_netns_cookie = 0;

struct bind_evt {
  __u8 addr6[16];
  __u32 addr4;
  __u32 port;
  __u32 family;
  __u32 protocol;
  __u8 ipv6;
  __u8 v6only;
  __u16 reserved;
  __u32 type;
};
_Static_assert(sizeof(struct bind_evt) == 40, "bind record layout");

struct trace_evt {
  __u32 protocol;
  __u32 orig_daddr4;
  __u8 orig_daddr6[16];
  __u32 nat_daddr4;
  __u8 nat_daddr6[16];
  __u32 dport;
  __u32 ipv6;
  __u32 action;
  __u32 step;
};
_Static_assert(sizeof(struct trace_evt) == 60, "trace record layout");

#define EVT_BIND 1
#define EVT_RELEASE 2
#define ACTION_REDIRECT 1
#define STEP_CONNECT 1
#define STEP_SENDMSG 2

struct port_key {
  __u32 protocol;
  __u32 port;
};

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 256 * 1024);
} bind_events SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 256 * 1024);
} trace_events SEC(".maps");

struct addr16 {
  __u8 b[16];
};

// Key 0: the host's IPv4 address (4 bytes, then zeros); key 1: its IPv6 address. Without
// them (before Enable, after Disable) nothing is translated.
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 2);
  __type(key, __u32);
  __type(value, struct addr16);
} host_address SEC(".maps");

// The sockets reported bound, by socket cookie, so that only their release is reported.
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 16384);
  __type(key, __u64);
  __type(value, struct bind_evt);
} reported SEC(".maps");

// How many reported sockets serve each protocol and port.
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 16384);
  __type(key, struct port_key);
  __type(value, __u32);
} served SEC(".maps");

static __always_inline int in_engine_cgroup(void) {
  for (int level = 0; level < 16; level++) {
    __u64 id = bpf_get_current_ancestor_cgroup_id(level);
    if (id == 0) return 0;
    if (id == norvakd_cgid) return 1;
  }
  return 0;
}

static __always_inline void report_bind(struct sock *sk, __u32 want_protocol) {
  if (!sk || !in_engine_cgroup()) return;
  if (BPF_CORE_READ(sk, __sk_common.skc_net.net, net_cookie) != norvakd_netns_cookie) return;
  __u32 protocol = BPF_CORE_READ(sk, sk_protocol);
  if (protocol != want_protocol) return;
  __u64 cookie = bpf_get_socket_cookie(sk);
  if (bpf_map_lookup_elem(&reported, &cookie)) return;  // listen again on a listening socket

  struct bind_evt e = {};
  e.family = BPF_CORE_READ(sk, __sk_common.skc_family);
  e.protocol = protocol;
  e.port = BPF_CORE_READ(sk, __sk_common.skc_num);
  e.type = EVT_BIND;
  if (e.family == AF_INET6) {
    e.ipv6 = 1;
    BPF_CORE_READ_INTO(&e.addr6, sk, __sk_common.skc_v6_rcv_saddr.in6_u.u6_addr8);
    e.v6only = BPF_CORE_READ_BITFIELD_PROBED(&sk->__sk_common, skc_ipv6only);
  } else {
    e.addr4 = BPF_CORE_READ(sk, __sk_common.skc_rcv_saddr);
  }
  if (e.port == 0) return;
  bpf_map_update_elem(&reported, &cookie, &e, BPF_ANY);
  struct port_key k = {.protocol = protocol, .port = e.port};
  __u32 one = 1, *n = bpf_map_lookup_elem(&served, &k);
  if (n)
    __sync_fetch_and_add(n, 1);
  else
    bpf_map_update_elem(&served, &k, &one, BPF_ANY);
  bpf_ringbuf_output(&bind_events, &e, sizeof(e), 0);
}

// The function's arguments, then its result: bind (socket, address, length) -> int.
SEC("fexit/inet_bind")
int sock_bind4(unsigned long long *ctx) {
  struct socket *sock = (struct socket *)ctx[0];
  if ((int)ctx[3] == 0) report_bind(BPF_CORE_READ(sock, sk), IPPROTO_UDP);
  return 0;
}

SEC("fexit/inet6_bind")
int sock_bind6(unsigned long long *ctx) {
  struct socket *sock = (struct socket *)ctx[0];
  if ((int)ctx[3] == 0) report_bind(BPF_CORE_READ(sock, sk), IPPROTO_UDP);
  return 0;
}

// A TCP port serves once it listens; a bound socket that never listens serves nothing.
// listen (socket, backlog) -> int.
SEC("fexit/inet_listen")
int sock_listen(unsigned long long *ctx) {
  struct socket *sock = (struct socket *)ctx[0];
  if ((int)ctx[2] == 0) report_bind(BPF_CORE_READ(sock, sk), IPPROTO_TCP);
  return 0;
}

SEC("cgroup/sock_release")
int sock_release(struct bpf_sock *ctx) {
  __u64 cookie = bpf_get_socket_cookie(ctx);
  struct bind_evt *seen = bpf_map_lookup_elem(&reported, &cookie);
  if (!seen) return 1;
  struct bind_evt e = *seen;
  bpf_map_delete_elem(&reported, &cookie);
  struct port_key k = {.protocol = e.protocol, .port = e.port};
  __u32 *n = bpf_map_lookup_elem(&served, &k);
  if (n && *n <= 1)
    bpf_map_delete_elem(&served, &k);
  else if (n)
    __sync_fetch_and_add(n, -1);
  e.type = EVT_RELEASE;
  bpf_ringbuf_output(&bind_events, &e, sizeof(e), 0);
  return 1;
}

static __always_inline int served_here(__u32 protocol, __u32 port) {
  struct port_key k = {.protocol = protocol, .port = port};
  return bpf_map_lookup_elem(&served, &k) != 0;
}

static __always_inline __u32 protocol_of(__u32 type) { return type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP; }

static __always_inline void redirect4(struct bpf_sock_addr *ctx, __u32 step) {
  if (bpf_get_netns_cookie(ctx) != norvakd_netns_cookie) return;
  // 127.0.0.0/8
  if ((bpf_ntohl(ctx->user_ip4) >> 24) != 127) return;
  __u32 port = bpf_ntohs((__u16)ctx->user_port);
  __u32 protocol = protocol_of(ctx->type);
  if (served_here(protocol, port)) return;
  __u32 key = 0;
  struct addr16 *host = bpf_map_lookup_elem(&host_address, &key);
  if (!host) return;
  __u32 to;
  __builtin_memcpy(&to, host->b, 4);
  struct trace_evt t = {.protocol = protocol, .orig_daddr4 = ctx->user_ip4, .nat_daddr4 = to,
                        .dport = port, .action = ACTION_REDIRECT, .step = step};
  ctx->user_ip4 = to;
  bpf_ringbuf_output(&trace_events, &t, sizeof(t), 0);
}

static __always_inline int is_loopback6(const __u32 a[4]) {
  return a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == bpf_htonl(1);
}

static __always_inline void redirect6(struct bpf_sock_addr *ctx, __u32 step) {
  if (bpf_get_netns_cookie(ctx) != norvakd_netns_cookie) return;
  __u32 a[4] = {ctx->user_ip6[0], ctx->user_ip6[1], ctx->user_ip6[2], ctx->user_ip6[3]};
  if (!is_loopback6(a)) return;
  __u32 port = bpf_ntohs((__u16)ctx->user_port);
  __u32 protocol = protocol_of(ctx->type);
  if (served_here(protocol, port)) return;
  __u32 key = 1;
  struct addr16 *host = bpf_map_lookup_elem(&host_address, &key);
  if (!host) return;
  __u32 to[4];
  __builtin_memcpy(to, host->b, 16);
  struct trace_evt t = {.protocol = protocol, .dport = port, .ipv6 = 1, .action = ACTION_REDIRECT, .step = step};
  __builtin_memcpy(t.orig_daddr6, a, 16);
  __builtin_memcpy(t.nat_daddr6, to, 16);
  ctx->user_ip6[0] = to[0];
  ctx->user_ip6[1] = to[1];
  ctx->user_ip6[2] = to[2];
  ctx->user_ip6[3] = to[3];
  bpf_ringbuf_output(&trace_events, &t, sizeof(t), 0);
}

SEC("cgroup/connect4")
int sock_connect4(struct bpf_sock_addr *ctx) {
  redirect4(ctx, STEP_CONNECT);
  return 1;
}

SEC("cgroup/connect6")
int sock_connect6(struct bpf_sock_addr *ctx) {
  redirect6(ctx, STEP_CONNECT);
  return 1;
}

SEC("cgroup/sendmsg4")
int sock_sendmsg4(struct bpf_sock_addr *ctx) {
  redirect4(ctx, STEP_SENDMSG);
  return 1;
}

SEC("cgroup/sendmsg6")
int sock_sendmsg6(struct bpf_sock_addr *ctx) {
  redirect6(ctx, STEP_SENDMSG);
  return 1;
}

char LICENSE[] SEC("license") = "GPL";
