// The link's reading end: frames read whole through a buffer, and judged before they are read.
#include <endian.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>

#include "common/pkg/socketforward/libproxy/mux_internal.h"

namespace norvak::socketforward::libproxy {

namespace {

uint32_t LE32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return le32toh(v);
}

// Bytes in memory, read as a frame is: running out is a failure, never a wait.
class SpanSource : public ByteSource {
 public:
  SpanSource(const char* p, size_t n) : p_(p), left_(n) {}
  base::Error ReadFull(void* buf, size_t n) override {
    if (n > left_) return base::ErrUnexpectedEOF;
    std::memcpy(buf, p_, n);
    p_ += n;
    left_ -= n;
    return {};
  }
  size_t left() const { return left_; }

 private:
  const char* p_;
  size_t left_;
};

}  // namespace

size_t LinkReader::BufferedOpenLength() const {
  const size_t have = end_ - pos_;
  SpanSource in(buf_.get() + pos_, have);
  auto f = UnmarshalFrame(in);
  if (!f.ok() || f->Command != Command::Open) return 0;
  return have - in.left();
}

base::Error LinkReader::ReadFull(void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  size_t got = std::min(n, end_ - pos_);
  std::memcpy(p, buf_.get() + pos_, got);
  pos_ += got;
  while (got < n) {
    const size_t want = n - got;
    // A long read lands where it is kept, and what follows it fills the buffer, in one
    // call; short reads (headers) go through the buffer.
    iovec iov[2] = {{p + got, want}, {buf_.get(), kSize}};
    const bool direct = want >= kDirect;
    auto r = direct ? t_->Readv(iov, 2) : t_->Read(buf_.get(), kSize);
    if (!r.ok()) {
      if (base::Is(r.error(), base::ErrEOF) && got > 0) return base::ErrUnexpectedEOF;
      return r.error();
    }
    if (direct) {
      const size_t k = std::min(want, *r);
      got += k;
      pos_ = 0;
      end_ = *r - k;
      continue;
    }
    pos_ = 0;
    end_ = *r;
    const size_t k = std::min(want, end_);
    std::memcpy(p + got, buf_.get(), k);
    pos_ = k;
    got += k;
  }
  return {};
}

base::Error LinkReader::Skip(size_t n) {
  char scratch[4096];
  while (n > 0) {
    const size_t k = std::min(n, sizeof scratch);
    if (auto err = ReadFull(scratch, k)) return err;
    n -= k;
  }
  return {};
}

LinkReader::Peek LinkReader::PeekFrame() {
  // Command, owner and number sit behind the 16-bit length; a Data payload's length follows.
  constexpr size_t kFixed = 8;
  constexpr size_t kLongest = 16;
  size_t kernel = t_->Available();
  if (end_ - pos_ < kLongest && kernel > 0) {
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
    // The bytes are there: the read does not wait. A failure is left to the next frame read.
    if (auto r = t_->Read(buf_.get() + end_, std::min(kernel, kSize - end_)); r.ok()) {
      end_ += *r;
      kernel -= std::min(kernel, *r);
    }
  }
  Peek pk;
  const size_t have = end_ - pos_;
  pk.at_hand = have + kernel;
  if (have == 0) return pk;
  pk.status = Peek::Partial;
  if (have < kFixed) return pk;
  const char* p = buf_.get() + pos_;
  pk.command = static_cast<Command>(static_cast<int8_t>(p[2]));
  pk.owner = p[3] == 0 ? PeerType::Host : PeerType::Engine;
  pk.id = LE32(p + 4);
  size_t head = kFixed;
  switch (pk.command) {
    case Command::Close:
    case Command::Shutdown: break;
    case Command::Window: head += 8; break;
    case Command::Data:
      head += 4;
      if (have < head) return pk;
      pk.total = static_cast<size_t>(LE32(p + kFixed));
      break;
    default: pk.status = Peek::Unjudged; return pk;
  }
  if (have < head) return pk;
  pk.total += head;
  pk.status = Peek::Judged;
  return pk;
}

}  // namespace norvak::socketforward::libproxy
