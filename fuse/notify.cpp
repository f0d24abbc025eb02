/*
 * Sends messages that the server starts itself, telling the kernel to drop, fill or hand back
 * cached data. Each method first checks that the kernel knows the notification, builds a
 * notification record on its stack, and passes it to writeNotify, which writes it under writeMu.
 * Most are finished once written; InodeRetrieveCache also waits for the answer, which a request
 * thread delivers through retrieveTab.
 */
#include <fmt/format.h>

#include <cstring>

#include "fuse/request.h"
#include "fuse/server.h"

namespace norvak::fuse {

namespace {

// A notification is written like a reply: a record of its own carries the internal
// opcode, unique 0 and the negated notification code as its status.
struct notification {
  // req.inHeader points at this member, so a notification must stay where it was built and not be
  // copied.
  InHeader header{};
  request req;

  notification(uint32_t opcode, Status code) {
    header.Opcode = opcode;
    req.inHeader = &header;
    req.handler = getHandler(opcode);
    req.status = code;
    // A notification does not go through request::parse, which zeroes this buffer for ordinary
    // requests.
    std::memset(req.outBuf, 0, sizeof req.outBuf);
  }
};

}  // namespace

Status Server::writeNotify(request* req) {
  // Held over both the check and the write, so two notifications cannot mix on the descriptor.
  std::lock_guard lock(writeMu);
  if (mountFd < 0) return EBADF;
  return write(req);
}

Status Server::InodeNotify(uint64_t node, int64_t off, int64_t length) {
  if (!KernelSettings().SupportsNotify(-NOTIFY_INVAL_INODE)) return ENOSYS;
  notification n(OP_NOTIFY_INVAL_INODE, NOTIFY_INVAL_INODE);
  *n.req.out<NotifyInvalInodeOut>() = NotifyInvalInodeOut{node, off, length};
  Status st = writeNotify(&n.req);
  if (debug) logf(fmt::format("Response: INODE_NOTIFY {}", st.String()));
  return st;
}

namespace {

// The span points into buf, so the caller must keep buf until the write is done. The size field in
// the record leaves out the zero: "x" is sent as length 1 with two bytes of payload.
std::span<const uint8_t> nameWithZero(std::string& buf, std::string_view name) {
  buf.assign(name);
  buf.push_back('\0');
  return {reinterpret_cast<const uint8_t*>(buf.data()), buf.size()};
}

}  // namespace

Status Server::EntryNotify(uint64_t parent, std::string_view name) {
  if (!KernelSettings().SupportsNotify(-NOTIFY_INVAL_ENTRY)) return ENOSYS;
  notification n(OP_NOTIFY_INVAL_ENTRY, NOTIFY_INVAL_ENTRY);
  *n.req.out<NotifyInvalEntryOut>() = NotifyInvalEntryOut{parent, uint32_t(name.size()), 0};
  std::string payload;
  n.req.flatData = nameWithZero(payload, name);
  Status st = writeNotify(&n.req);
  if (debug) logf(fmt::format("Response: ENTRY_NOTIFY: {}", st.String()));
  return st;
}

Status Server::DeleteNotify(uint64_t parent, uint64_t child, std::string_view name) {
  // Kernels before minor 18 lack the delete message; dropping the entry is the nearest substitute,
  // and child is lost.
  if (KernelSettings().Minor < 18) return EntryNotify(parent, name);
  notification n(OP_NOTIFY_DELETE, NOTIFY_DELETE);
  *n.req.out<NotifyInvalDeleteOut>() = NotifyInvalDeleteOut{parent, child, uint32_t(name.size()), 0};
  std::string payload;
  n.req.flatData = nameWithZero(payload, name);
  Status st = writeNotify(&n.req);
  if (debug) logf(fmt::format("Response: DELETE_NOTIFY: {}", st.String()));
  return st;
}

// Splits data so that each size fits a signed 32-bit count: 3000000000 bytes go as 2147483647 and
// then 852516353. Empty data sends nothing. After a failure the pieces already sent stay in the
// kernel's cache.
Status Server::InodeNotifyStoreCache(uint64_t node, int64_t offset, std::span<const uint8_t> data) {
  if (!KernelSettings().SupportsNotify(-NOTIFY_STORE_CACHE)) return ENOSYS;
  constexpr size_t maxPiece = 2147483647;
  size_t sent = 0;
  while (sent < data.size()) {
    size_t piece = std::min(maxPiece, data.size() - sent);
    notification n(OP_NOTIFY_STORE_CACHE, NOTIFY_STORE_CACHE);
    *n.req.out<NotifyStoreOut>() = NotifyStoreOut{node, uint64_t(offset) + sent, uint32_t(piece), 0};
    n.req.flatData = data.subspan(sent, piece);
    Status st = writeNotify(&n.req);
    if (debug) logf(fmt::format("Response: INODE_NOTIFY_STORE_CACHE: {}", st.String()));
    if (!st.Ok()) return st;
    sent += piece;
  }
  return OK;
}

// Asks for at most MaxWrite bytes at a time: with 65536 and a dest of 100000 it requests 65536,
// then 34464. A short answer moves on by what arrived; an error or an empty answer ends the loop,
// and the error is reported only if nothing was read before it.
std::pair<int, Status> Server::InodeRetrieveCache(uint64_t node, int64_t offset, std::span<uint8_t> dest) {
  size_t total = 0;
  Status last = OK;
  while (total < dest.size()) {
    size_t want = std::min<size_t>(size_t(opts.MaxWrite), dest.size() - total);
    size_t got = 0;
    Status st;
    if (!KernelSettings().SupportsNotify(-NOTIFY_RETRIEVE_CACHE)) {
      st = ENOSYS;
    } else {
      want = std::min<size_t>(want, 2147483647);
      // Lives on this stack while the table holds its address, so this round may not end until the
      // entry is gone and no handler is using it.
      retrieveCacheRequest pending;
      pending.nodeid = node;
      pending.offset = uint64_t(offset) + total;
      pending.dest = dest.subspan(total, want);
      uint64_t unique;
      {
        std::lock_guard lock(retrieveMu);
        unique = retrieveNext++;
        // Entered before the write, because the answer can reach another thread before writeNotify
        // returns.
        retrieveTab[unique] = &pending;
      }
      notification n(OP_NOTIFY_RETRIEVE_CACHE, NOTIFY_RETRIEVE_CACHE);
      *n.req.out<NotifyRetrieveOut>() = NotifyRetrieveOut{unique, node, pending.offset, uint32_t(want), 0};
      st = writeNotify(&n.req);
      if (debug) logf(fmt::format("Response: NOTIFY_RETRIEVE_CACHE: {}", st.String()));
      if (st.Ok()) {
        // doNotifyReply fills in n and st before it fires, so both can be read without a lock
        // afterwards.
        pending.ready.Wait();
        got = pending.n;
        st = pending.st;
      } else {
        bool ours = false;
        {
          std::lock_guard lock(retrieveMu);
          auto it = retrieveTab.find(unique);
          if (it != retrieveTab.end()) {
            if (it->second == &pending) {
              retrieveTab.erase(it);
              ours = true;
            } else {
              logf(fmt::format("W: INODE_RETRIEVE_CACHE: request with notifyUnique={} mutated", unique));
            }
          }
        }
        // A reply handler that took it out already fires the signal; wait so that it
        // is done with the record before it goes.
        if (!ours) pending.ready.Wait();
      }
    }
    last = st;
    if (!st.Ok() || got == 0) break;
    total += got;
  }
  if (total > 0) return {int(total), OK};
  return {0, last};
}

}  // namespace norvak::fuse
