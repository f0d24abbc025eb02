/*
 * Moves the table of services from host to engine over a fresh stream. The engine sends a
 * four-byte key; the host waits for it, then answers with a four-byte length and that many bytes
 * of indented JSON. negotiateServices picks the half to run from the peer type and puts a deadline
 * around it, which it lifts again before the stream is used for anything else.
 */
#include "common/pkg/socketforward/hostsockets.h"

#include "base/format.h"
#include "base/json.h"

namespace norvak::socketforward {

const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("socketforward", {});
  return h;
}

namespace {

// Loops because one Read may return fewer bytes than asked. An end of stream before the first byte
// stays ErrEOF, while one after, say, 3 of 4 bytes becomes ErrUnexpectedEOF.
base::Error ReadFull(netconn::Conn& c, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  size_t done = 0;
  while (done < n) {
    auto got = c.Read(p + done, n - done);
    if (!got.ok()) {
      if (got.error() == base::ErrEOF && done > 0) return base::ErrUnexpectedEOF;
      return got.error();
    }
    done += *got;
  }
  return {};
}

// Lowest byte first whatever the machine's own order: 0xF2ED goes out as ED F2 00 00.
void PutU32(char* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
}
uint32_t GetU32(const char* b) {
  uint32_t v = 0;
  // Through uint8_t first: where char is signed, a byte such as 0xED would otherwise widen to
  // 0xFFFFFFED and set the higher bits too.
  for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(b[i])) << (8 * i);
  return v;
}

}  // namespace

namespace {

// Kept apart from writeTable so that negotiateServices can start the shorter deadline between the
// two.
base::Error readKey(netconn::Conn& stream) {
  char key[4];
  if (auto err = ReadFull(stream, key, 4)) return errs().Wrap(err, "reading key");
  return {};
}

base::Error writeTable(const HostSockets& table, netconn::Conn& stream) {
  // Marshalled before anything is sent, so a failure here leaves the stream without a half-written
  // table.
  auto doc = base::json::MarshalIndent(table, "", "  ");
  if (!doc.ok()) return errs().Wrap(doc.error(), "marshalling services to buffer");
  // Added before the length is taken, so the newline counts as part of the document.
  doc->push_back('\n');
  char len[4];
  PutU32(len, static_cast<uint32_t>(doc->size()));
  if (auto w = stream.Write(len, 4); !w.ok()) return errs().Wrap(w.error(), "writing services length uint32");
  if (auto w = stream.Write(doc->data(), doc->size()); !w.ok()) {
    return errs().Wrap(w.error(), "writing services json");
  }
  return {};
}

}  // namespace

base::Error Write(const HostSockets& table, netconn::Conn& stream) {
  if (auto err = readKey(stream)) return err;
  return writeTable(table, stream);
}

base::Error Read(HostSockets& table, netconn::Conn& stream) {
  char key[4];
  PutU32(key, kNegotiationKey);
  if (auto w = stream.Write(key, 4); !w.ok()) return errs().Wrap(w.error(), "sending key");
  char len[4];
  if (auto err = ReadFull(stream, len, 4)) return errs().Wrap(err, "reading services length uint32");
  uint32_t n = GetU32(len);
  // Checked before the string is allocated: 1048576 bytes pass, 1048577 do not. A refused document
  // stays unread in the stream.
  if (n > kMaxServicesSize) {
    return errs().Wrap(base::Errorf("%d bytes is more than the limit of %d", n, kMaxServicesSize),
                       "reading services json");
  }
  std::string doc(n, '\0');
  if (auto err = ReadFull(stream, doc.data(), n)) return errs().Wrap(err, "reading services json");
  if (auto err = base::json::Unmarshal(doc, table)) return errs().Wrap(err, "unmarshalling services json");
  return {};
}

std::string GlobalOpts::String() const {
  return base::Sprintf("Addr=%s, UseKernelCmdline=%v, WslDistro=%s", Addr, UseKernelCmdline, WslDistro);
}

std::string PeerTypeText(libproxy::PeerType p) {
  switch (p) {
    case libproxy::PeerType::Host:
      return "host";
    case libproxy::PeerType::Engine:
      return "engine";
  }
  return "unknown PeerType";
}

base::Error negotiateServices(const base::Context& ctx, netconn::Conn& stream, GlobalOpts& opts,
                              base::Duration exchangeWithin) {
  // A peer that stops halfway through the table would otherwise hold the set-up for good; the
  // bound starts once the exchange has: the engine peer starts it with its key, the host peer
  // when that key has arrived.
  auto bound = [&](bool exchanging) {
    base::Time deadline{};
    if (exchanging) deadline = base::Now() + exchangeWithin;
    // The sooner of the two limits wins: with 3 seconds left in ctx and 10 for the exchange, 3
    // apply. With neither, the zero time sets no deadline.
    if (auto d = ctx.Deadline(); d && (deadline == base::Time{} || *d < deadline)) deadline = *d;
    return stream.SetDeadline(deadline);
  };
  base::Error err;
  if (opts.PeerType == libproxy::PeerType::Engine) {
    if (auto derr = bound(true)) return errs().Wrap(derr, "setting the negotiation deadline");
    opts.HostSockets = HostSockets{};
    // Wrapped on success as well, so this relies on Wrap turning no error into no error.
    err = errs().Wrap(Read(*opts.HostSockets, stream), "reading services from host");
  } else {
    if (auto derr = bound(false)) return errs().Wrap(derr, "setting the negotiation deadline");
    err = readKey(stream);
    if (!err) {
      if (auto derr = bound(true)) return errs().Wrap(derr, "setting the negotiation deadline");
      err = writeTable(opts.HostSockets.value_or(HostSockets{}), stream);
    }
    err = errs().Wrap(err, "writing services to guest");
  }
  // Cleared after a failed exchange too, but an error from clearing never hides the exchange's
  // own.
  if (auto derr = stream.SetDeadline(base::Time{}); derr && !err) err = errs().Wrap(derr, "clearing the negotiation deadline");
  return err;
}

}  // namespace norvak::socketforward
