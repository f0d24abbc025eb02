// The allow-list filter for kernels without ring buffers: its drops are reported through
// queue maps that init polls.
#define ALLOWLIST_QUEUES
#include "allowlist.bpf.c"
