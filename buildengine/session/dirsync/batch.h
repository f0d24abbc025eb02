// Small packets travel together: every message costs each end's transport a hand-off between
// its threads, and on a busy machine each hand-off waits for a core. A side gathers what it
// sends and sends the gathering before it waits on its peer (which may be waiting for it).
#pragma once

#include <functional>

#include "buildengine/session/dirsync/dirsync.h"

namespace norvak::buildengine::session::dirsync {

// A batch is sent once it holds this much; a peer's default message limit is 4 MiB.
inline constexpr size_t kBatchBytes = 256 << 10;
// A piece of a file's bytes larger than this goes in a message of its own: copying it into a
// batch would only add a copy.
inline constexpr size_t kInlinePiece = 64 << 10;

class batchSender {
 public:
  explicit batchSender(Stream& s) : s_(s) { batch_.set_type(Packet::BATCH); }

  // A cleared packet at the batch's end, to be filled and then passed to Added. Packets are
  // reused from earlier batches, so their strings keep their storage.
  Packet& Add() { return *batch_.add_packets(); }
  // The packet from Add is whole; sends the batch once it is large.
  base::Error Added();
  // Sends what was gathered, if anything.
  base::Error Flush();
  // Sends p in a message of its own, after what was gathered.
  base::Error SendAlone(const Packet& p);

 private:
  Stream& s_;
  Packet batch_;
  size_t bytes_ = 0;
};

class batchReceiver {
 public:
  explicit batchReceiver(Stream& s) : s_(s) {}

  // The peer's next packet, batches opened; it stays valid until the next call. beforeWait
  // runs whenever the next packet must be read from the stream.
  base::Error Next(Packet*& p, const std::function<base::Error()>& beforeWait);

 private:
  Stream& s_;
  Packet in_;
  bool open_ = false;  // in_ is a batch, read up to next_
  int next_ = 0;
};

}  // namespace norvak::buildengine::session::dirsync
