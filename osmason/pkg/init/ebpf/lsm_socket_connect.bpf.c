// Decides every connect on the machine: connections to the host's vsock address are let
// through only for the processes in "allowed_pids"; each such attempt is reported to init
// through the ring buffer "events". Every other connection returns at once.
#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>

#define AF_VSOCK 40
#define VMADDR_CID_HOST 2
#define EPERM 1
#define EAGAIN 11

// The vsock address as the system call interface fixes it (no kernel type lookup needed).
struct vsock_address {
  __u16 svm_family;
  __u16 svm_reserved1;
  __u32 svm_port;
  __u32 svm_cid;
};

struct event_t {
  __u32 pid;
  __u8 pass;
};

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 32);
  __type(key, __u32);
  __type(value, __u8);
} allowed_pids SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 4096);
} events SEC(".maps");

// The hook's arguments: socket, address, address length.
SEC("lsm/socket_connect")
int socket_connect(unsigned long long *ctx) {
  const void *address = (const void *)ctx[1];
  struct vsock_address a = {};
  if (bpf_probe_read_kernel(&a.svm_family, sizeof(a.svm_family), address)) return 0;
  if (a.svm_family != AF_VSOCK) return 0;
  if (bpf_probe_read_kernel(&a, sizeof(a), address)) return 0;
  if (a.svm_cid != VMADDR_CID_HOST) return 0;

  struct event_t *e = bpf_ringbuf_reserve(&events, sizeof(*e), 0);
  if (!e) return -EAGAIN;
  // The process, not the thread: every thread of an allowed process is allowed.
  __u32 pid = bpf_get_current_pid_tgid() >> 32;
  __u8 pass = bpf_map_lookup_elem(&allowed_pids, &pid) != 0;
  __builtin_memset(e, 0, sizeof(*e));
  e->pid = pid;
  e->pass = pass;
  bpf_ringbuf_submit(e, 0);
  return pass ? 0 : -EPERM;
}

char LICENSE[] SEC("license") = "GPL";
