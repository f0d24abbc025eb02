/*
 * Gathers outgoing packets into batch messages and opens incoming ones, so callers handle single
 * packets whichever way they travelled.
 */
#include "buildengine/session/dirsync/batch.h"

namespace norvak::buildengine::session::dirsync {

base::Error batchSender::Added() {
  // Adds only the packet just filled, so each is measured once; reaching exactly 262144 bytes
  // already sends the batch.
  bytes_ += batch_.packets(batch_.packets_size() - 1).ByteSizeLong();
  if (bytes_ < kBatchBytes) return {};
  return Flush();
}

base::Error batchSender::Flush() {
  if (batch_.packets_size() == 0) return {};
  auto err = s_.Send(batch_);
  batch_.mutable_packets()->Clear();  // keeps the packets for the next batch
  bytes_ = 0;
  return err;
}

base::Error batchSender::SendAlone(const Packet& p) {
  if (auto err = Flush()) return err;
  return s_.Send(p);
}

base::Error batchReceiver::Next(Packet*& p, const std::function<base::Error()>& beforeWait) {
  for (;;) {
    if (open_ && next_ < in_.packets_size()) {
      p = in_.mutable_packets(next_++);
      if (p->type() == Packet::BATCH) return base::Error::New("invalid packet: a batch inside a batch");
      return {};
    }
    if (beforeWait) {
      if (auto err = beforeWait()) return err;
    }
    if (auto err = s_.Recv(in_)) return err;
    // An empty batch has nothing to hand out, so the loop runs beforeWait again and reads another
    // message.
    open_ = in_.type() == Packet::BATCH;
    next_ = 0;
    if (!open_) {
      p = &in_;
      return {};
    }
  }
}

}  // namespace norvak::buildengine::session::dirsync
