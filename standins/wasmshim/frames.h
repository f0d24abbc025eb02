/* The shim's side of the runtime's framed RPC, apart from its sockets so that it can be fed
 * any bytes. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NAME "containerd-shim-norvakwasm-v1"
#define VERSION "0.1.0"
#define SERVICE "containerd.task.v2.Task"
/* The framed RPC's own limit on a message. */
#define MESSAGE_MAX (4u << 20)

/* A connection of the runtime: what it sent that is not answered yet (buf holds
 * 10 + MESSAGE_MAX bytes). */
struct client {
  int fd;
  uint8_t *buf;
  size_t have, want; /* want: the whole frame's size once its header is in */
};

/* Answers the whole frames in c's buffer on c->fd. Returns 1 when the runtime asked the shim to
 * leave, -1 when the connection is to be dropped, 0 otherwise. */
int serve_frames(struct client *c);

/* Protobuf fields: length-delimited and varint; each gives the bytes it wrote at p. */
size_t put_bytes(uint8_t *p, int field, const void *data, size_t len);
size_t put_uint(uint8_t *p, int field, uint64_t v);
int write_all(int fd, const uint8_t *p, size_t n);

#ifdef __cplusplus
}
#endif
