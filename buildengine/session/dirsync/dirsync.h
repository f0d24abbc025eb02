// Sending a folder's tree over a packet stream and receiving one into a folder (the exchange
// is described in dirsync.proto). The sender reads only beneath its folder; the receiver writes
// only beneath its own: every name it is sent is checked, and every path is opened by the
// kernel beneath the destination, so neither a name nor a link received earlier places
// anything outside it.
//
//   auto fs = dirsync::NewFS("/src");             // the tree as the peer will see it
//   dirsync::Send(ctx, stream, *fs, nullptr);
//   ...
//   dirsync::Receive(ctx, stream, "/dest", {.merge = true});
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "buildengine/session/dirsync/dirsync.pb.h"

namespace norvak::buildengine::session::dirsync {

using Stat = ::dirsync::Stat;
using Packet = ::dirsync::Packet;

// One side of a transfer. Send and Recv may run at once on two tasks (one each).
class Stream {
 public:
  virtual ~Stream() = default;
  virtual base::Error Send(const Packet& p) = 0;
  // ErrEOF when the peer has sent everything.
  virtual base::Error Recv(Packet& p) = 0;
  // Ends a Recv that waits (the transfer failed on this side).
  virtual void Abort() {}
  // Says this side sends nothing more.
  virtual base::Error CloseSend() { return {}; }
};

// Given the bytes moved so far; last on the final call.
using ProgressFunc = std::function<void(int64_t bytes, bool last)>;
// Given an entry's stat, changes it or returns false to leave the entry out.
using FilterFunc = std::function<bool(Stat& st)>;

// A folder as a peer is offered it: the entries the patterns keep, each passed through the
// filters in order.
struct FS {
  std::string root;
  // Kept: entries a pattern matches, what is beneath them and the folders above them; every
  // entry when there are none. Followed paths are kept the same way.
  std::vector<std::string> includes;
  // Left out (ignore-file syntax, "!" takes a path back in).
  std::vector<std::string> excludes;
  std::vector<std::string> followPaths;
  std::vector<FilterFunc> filters;
};

// The folder at path, which must be one.
base::Result<FS> NewFS(const std::string& path);
// The same tree with the patterns added.
FS WithPatterns(FS fs, const std::vector<std::string>& includes, const std::vector<std::string>& excludes,
                const std::vector<std::string>& followPaths);
// The same tree with every entry passed through f as well.
FS WithFilter(FS fs, FilterFunc f);

// Lists the tree to the peer and sends the files it asks for, until it has all it asked for.
base::Error Send(const base::Context& ctx, Stream& s, const FS& fs, const ProgressFunc& progress);

struct ReceiveOpt {
  // Entries the destination holds and the stream does not name stay; else they are removed.
  bool merge = false;
  // Applied to each received entry before it is written (a false answer skips it).
  FilterFunc filter;
  ProgressFunc progress;
};

// Receives a tree into dest, an existing folder.
base::Error Receive(const base::Context& ctx, Stream& s, const std::string& dest, const ReceiveOpt& opt);

// A packet from the peer's bytes: the message must parse, its type be known, and a stat's
// path be a clean relative name ("a/b", never "", ".", "..", "/a", "a//b" or a NUL); the
// same holds for each packet of a batch, which holds no batch itself.
base::Result<Packet> DecodePacket(const std::string& bytes);
// The check DecodePacket makes of a path, for names met elsewhere (a hard link's target).
base::Error CheckPath(const std::string& path);

// The largest piece of a file's bytes in one packet.
inline constexpr size_t kDataPiece = 512 << 10;

}  // namespace norvak::buildengine::session::dirsync
