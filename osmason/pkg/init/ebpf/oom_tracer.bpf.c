// Runs at every call of the kernel's out-of-memory killer and hands the victim's process ID,
// command name and size to init through the ring buffer "events".
#include <linux/bpf.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

// Only the fields read here: libbpf finds their offsets in the running kernel's BTF at load
// time, so one object serves every kernel build.
struct pt_regs {
  unsigned long di;
} __attribute__((preserve_access_index));

struct mm_struct {
  unsigned long total_vm;
} __attribute__((preserve_access_index));

struct task_struct {
  int pid;
  char comm[16];
  struct mm_struct *mm;
} __attribute__((preserve_access_index));

struct event {
  __s32 pid;
  __s32 total_vm;  // pages; the low 32 bits
  char comm[16];
};

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 4096);
} events SEC(".maps");

SEC("kprobe/__oom_kill_process")
int kprobe__oom_kill_process(struct pt_regs *ctx) {
  struct task_struct *victim = (struct task_struct *)ctx->di;  // the first argument
  struct event *e = bpf_ringbuf_reserve(&events, sizeof(*e), 0);
  if (!e) return 0;  // full: the event is lost
  // A slot holds whatever an earlier event left; a task without memory map reports 0.
  __builtin_memset(e, 0, sizeof(*e));
  bpf_core_read(&e->pid, sizeof(e->pid), &victim->pid);
  bpf_core_read_str(&e->comm, sizeof(e->comm), &victim->comm);
  struct mm_struct *mm = 0;
  bpf_core_read(&mm, sizeof(mm), &victim->mm);
  if (mm) bpf_core_read(&e->total_vm, sizeof(e->total_vm), &mm->total_vm);
  bpf_ringbuf_submit(e, 0);
  return 0;
}

char LICENSE[] SEC("license") = "GPL";
