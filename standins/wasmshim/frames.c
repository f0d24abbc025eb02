/* The shim's side of the runtime's framed RPC: frames of a 10-byte head (length, stream,
 * type, flags; big-endian) and a protobuf Request, answered with a Response on the same stream. */
#include "standins/wasmshim/frames.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* gRPC's status code for a call the server does not implement. */
#define UNIMPLEMENTED 12

/* Protobuf: a varint, a length-delimited field, a varint field. */
static size_t put_varint(uint8_t *p, uint64_t v) {
  size_t n = 0;
  /* The test comes last so that 0 still takes one byte. 300 becomes AC 02: its low seven bits, 2C,
     with the continuation bit set, then 2. */
  do {
    p[n++] = (uint8_t)((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
    v >>= 7;
  } while (v);
  return n;
}
/* The key is the field number above three bits of wire type: field 2 of type 2 gives 0x12. The
   caller's buffer must have room for the key, the length and len bytes, as nothing here checks it. */
size_t put_bytes(uint8_t *p, int field, const void *data, size_t len) {
  size_t n = put_varint(p, (uint64_t)field << 3 | 2);
  n += put_varint(p + n, len);
  memcpy(p + n, data, len);
  return n + len;
}
size_t put_uint(uint8_t *p, int field, uint64_t v) {
  size_t n = put_varint(p, (uint64_t)field << 3);
  return n + put_varint(p + n, v);
}

/* Moves *p past the bytes it reads. Fails when the input ends inside a number, or when a tenth
   byte still has its continuation bit. */
static int get_varint(const uint8_t **p, const uint8_t *end, uint64_t *v) {
  *v = 0;
  for (int shift = 0; shift < 64 && *p < end; shift += 7) {
    uint8_t b = *(*p)++;
    *v |= (uint64_t)(b & 0x7f) << shift;
    if (!(b & 0x80)) return 0;
  }
  return -1;
}

/* A request's service and method (fields 1 and 2); the rest is skipped. */
static int parse_request(const uint8_t *p, size_t len, char *service, char *method, size_t size) {
  const uint8_t *end = p + len;
  /* An absent field stays an empty string, so a request that names no service is answered as one
     for an unknown service. */
  service[0] = method[0] = 0;
  while (p < end) {
    uint64_t key, v;
    if (get_varint(&p, end, &key)) return -1;
    switch (key & 7) {
      case 0:
        if (get_varint(&p, end, &v)) return -1;
        break;
      case 1:
        if (end - p < 8) return -1;
        p += 8;
        break;
      case 5:
        if (end - p < 4) return -1;
        p += 4;
        break;
      case 2:
        /* The length is compared with what remains before it is added to p, so a huge value cannot
           carry p past end. */
        if (get_varint(&p, end, &v) || v > (uint64_t)(end - p)) return -1;
        if ((key >> 3) == 1 || (key >> 3) == 2) {
          char *to = (key >> 3) == 1 ? service : method;
          /* A longer name is cut to size - 1 bytes, 127 for the caller's buffers, while p still
             moves by the whole length. */
          size_t n = v < size - 1 ? (size_t)v : size - 1;
          memcpy(to, p, n);
          to[n] = 0;
        }
        p += v;
        break;
      default:
        return -1;
    }
  }
  return 0;
}

int write_all(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

/* A response frame on the request's stream: the payload, or a status when code is not 0. */
static int respond(int fd, uint32_t stream, int code, const char *message, const uint8_t *payload, size_t len) {
  /* The callers build messages in 320 bytes and payloads in 64, so these sizes suffice: a message
     of 319 bytes makes a status of 324 and a body of 327. */
  uint8_t body[1024], status[512];
  size_t n = 0;
  if (code) {
    size_t s = put_uint(status, 1, (uint64_t)code);
    s += put_bytes(status + s, 2, message, strlen(message));
    n += put_bytes(body + n, 1, status, s);
  } else {
    n += put_bytes(body + n, 2, payload, len);
  }
  uint8_t head[10] = {(uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n,
                      (uint8_t)(stream >> 24), (uint8_t)(stream >> 16), (uint8_t)(stream >> 8), (uint8_t)stream,
                      2, 0};
  if (write_all(fd, head, sizeof head)) return -1;
  return write_all(fd, body, n);
}


int serve_frames(struct client *c) {
  for (;;) {
    if (c->have < 10) return 0;
    uint32_t len = (uint32_t)c->buf[0] << 24 | (uint32_t)c->buf[1] << 16 | (uint32_t)c->buf[2] << 8 | c->buf[3];
    uint32_t stream = (uint32_t)c->buf[4] << 24 | (uint32_t)c->buf[5] << 16 | (uint32_t)c->buf[6] << 8 | c->buf[7];
    /* Checked before waiting for the rest, since a larger frame could never fit in buf. */
    if (len > MESSAGE_MAX) return -1;
    c->want = 10 + (size_t)len;
    if (c->have < c->want) return 0;
    int leave = 0;
    /* Frames of other types get no answer but are still removed below, which keeps the buffer
       aligned on the next head. */
    if (c->buf[8] == 1) {
      char service[128], method[128], message[320];
      if (parse_request(c->buf + 10, len, service, method, sizeof service)) return -1;
      uint8_t payload[64];
      size_t n = 0;
      if (strcmp(service, SERVICE) != 0) {
        snprintf(message, sizeof message, "service %s: unknown service", service);
        if (respond(c->fd, stream, UNIMPLEMENTED, message, NULL, 0)) return -1;
      } else if (strcmp(method, "Connect") == 0) {
        n = put_uint(payload, 1, (uint64_t)getpid());
        n += put_bytes(payload + n, 3, VERSION, strlen(VERSION));
        if (respond(c->fd, stream, 0, NULL, payload, n)) return -1;
      } else if (strcmp(method, "Shutdown") == 0) {
        if (respond(c->fd, stream, 0, NULL, payload, 0)) return -1;
        leave = 1;
      } else {
        snprintf(message, sizeof message, "%s: %s runs no WebAssembly workloads: no engine is installed", method, NAME);
        if (respond(c->fd, stream, UNIMPLEMENTED, message, NULL, 0)) return -1;
      }
    }
    /* Bytes behind this frame move to the front: further whole frames are answered in this same
       call, and a partial one waits for the next. */
    memmove(c->buf, c->buf + c->want, c->have - c->want);
    c->have -= c->want;
    c->want = 0;
    if (leave) return 1;
  }
}

