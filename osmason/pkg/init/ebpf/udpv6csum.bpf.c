// Fills in the UDP checksum of IPv6 UDP packets arriving on eth0. The TAP link runs with
// checksum offload, so its IPv6 UDP packets may arrive without one, and IPv6, unlike IPv4,
// drops a UDP packet whose checksum is zero.
#include <linux/bpf.h>
#include <linux/pkt_cls.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_endian.h>

#define ETH_P_IPV6 0x86DD
#define ETH_HLEN 14
#define IP6_HLEN 40
#define IPPROTO_UDP 17
#define UDP_CSUM_OFF (ETH_HLEN + IP6_HLEN + 6)
#define CHUNK 256
// 64 KiB, the largest UDP datagram, in chunks.
#define MAX_CHUNKS 256

struct pseudo_header {
  __u8 src[16];
  __u8 dst[16];
  __u32 len;
  __u8 zero[3];
  __u8 next;
};

static __always_inline __u16 fold(__s64 sum) {
  __u32 s = (__u32)sum;
  s = (s & 0xffff) + (s >> 16);
  s = (s & 0xffff) + (s >> 16);
  return (__u16)~s;
}

SEC("tc")
int compute_udpv6_csum(struct __sk_buff *skb) {
  if (skb->protocol != bpf_htons(ETH_P_IPV6)) return TC_ACT_OK;
  __u8 next = 0;
  if (bpf_skb_load_bytes(skb, ETH_HLEN + 6, &next, 1) || next != IPPROTO_UDP) return TC_ACT_OK;
  __u16 udp_len_be = 0;
  if (bpf_skb_load_bytes(skb, ETH_HLEN + IP6_HLEN + 4, &udp_len_be, 2)) return TC_ACT_OK;
  __u32 udp_len = bpf_ntohs(udp_len_be);
  if (udp_len < 8 || ETH_HLEN + IP6_HLEN + udp_len > skb->len) return TC_ACT_OK;

  struct pseudo_header ph = {};
  if (bpf_skb_load_bytes(skb, ETH_HLEN + 8, &ph.src, 32)) return TC_ACT_OK;
  ph.len = bpf_htonl(udp_len);
  ph.next = IPPROTO_UDP;
  __u16 zero = 0;
  // The sum covers the datagram with its checksum field zero.
  if (bpf_skb_store_bytes(skb, UDP_CSUM_OFF, &zero, 2, 0)) return TC_ACT_OK;
  __s64 sum = bpf_csum_diff(0, 0, (__be32 *)&ph, sizeof(ph), 0);
  if (sum < 0) return TC_ACT_OK;

  __u8 buf[CHUNK];
  __u32 off = ETH_HLEN + IP6_HLEN;
  __u32 end = off + udp_len;
  for (int i = 0; i < MAX_CHUNKS; i++) {
    if (off >= end) break;
    __u32 n = end - off;
    if (n > CHUNK) n = CHUNK;
    __builtin_memset(buf, 0, sizeof(buf));
    if (n < 1 || n > CHUNK) return TC_ACT_OK;
    if (bpf_skb_load_bytes(skb, off, buf, n)) return TC_ACT_OK;
    // Chunks start at even offsets, so the last one's zero padding leaves the sum as it is.
    __u32 padded = (n + 3) & ~3u;
    if (padded > CHUNK) return TC_ACT_OK;
    sum = bpf_csum_diff(0, 0, (__be32 *)buf, padded, (__u32)sum);
    if (sum < 0) return TC_ACT_OK;
    off += n;
  }
  __u16 csum = fold(sum);
  // Zero means "no checksum" on the wire; its ones'-complement twin stands for it.
  if (csum == 0) csum = 0xffff;
  bpf_skb_store_bytes(skb, UDP_CSUM_OFF, &csum, 2, 0);
  return TC_ACT_OK;
}

char LICENSE[] SEC("license") = "GPL";
