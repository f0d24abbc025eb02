/*
 * Stores build progress as a run of length-prefixed frames and reads them back. The writer
 * measures a message, refuses it if it is over the limit, and sends prefix and encoding to the
 * stream in one write. The reader takes the prefix, checks it against the same limit before
 * allocating, then reads and decodes the body. ReadStatusLog loops over the reader until the clean
 * end or the first error.
 */
#include "buildengine/api/services/control/statuslog.h"

#include <string>

#include "base/format.h"
#include "common/pkg/protosupport/protosupport.h"

namespace norvak::buildengine::api::services::control {

namespace {

// Reads up to n bytes; returns how many arrived before the stream ended.
size_t ReadUpTo(std::istream& in, char* buf, size_t n) {
  in.read(buf, static_cast<std::streamsize>(n));
  return static_cast<size_t>(in.gcount());
}

}  // namespace

base::Result<bool> StatusLogReader::Next(StatusResponse& msg) {
  if (failed_) return failed_;
  // Counted before the read, so errors name the frame by its zero-based position.
  const size_t frame = frame_++;
  unsigned char head[4];
  const size_t got = ReadUpTo(in_, reinterpret_cast<char*>(head), sizeof head);
  if (got == 0) return false;
  if (got < sizeof head) {
    failed_ = base::Errorf("status log frame %d: length cut short after %d of 4 bytes: unexpected EOF", frame, got);
    return failed_;
  }
  // Each byte is widened first, since a plain byte shifted by 24 would overflow a signed int.
  // Bytes 00 00 00 01 give 16777216, which is exactly the limit and still passes.
  const uint32_t length = uint32_t{head[0]} | uint32_t{head[1]} << 8 | uint32_t{head[2]} << 16 |
                          uint32_t{head[3]} << 24;
  if (length > kMaxStatusFrame) {
    failed_ = base::Errorf("status log frame %d: length %d exceeds the limit of %d bytes", frame, length,
                           kMaxStatusFrame);
    return failed_;
  }
  std::string body(length, '\0');
  const size_t read = ReadUpTo(in_, body.data(), length);
  if (read < length) {
    failed_ = base::Errorf("status log frame %d: message cut short after %d of %d bytes: unexpected EOF", frame,
                           read, length);
    return failed_;
  }
  // Callers may pass the same message again, so nothing of the previous frame may stay in it.
  msg.Clear();
  if (base::Error err = protosupport::Unmarshal(body, msg)) {
    failed_ = base::Errorf("status log frame %d: %w", frame, err);
    return failed_;
  }
  return true;
}

base::Error ReadStatusLog(std::istream& in, const std::function<base::Error(StatusResponse&)>& consume) {
  StatusLogReader reader(in);
  while (true) {
    StatusResponse msg;
    base::Result<bool> more = reader.Next(msg);
    if (!more.ok()) return more.error();
    if (!*more) return {};
    if (base::Error err = consume(msg)) return err;
  }
}

base::Error StatusLogWriter::Write(const StatusResponse& msg) {
  const size_t size = protosupport::Size(msg);
  if (size > kMaxStatusFrame) {
    return base::Errorf("status log: a message of %d bytes exceeds the frame limit of %d bytes", size,
                        kMaxStatusFrame);
  }
  std::string frame(4 + size, '\0');
  // Lowest byte first: a size of 300 is stored as 2C 01 00 00.
  for (int k = 0; k < 4; ++k) frame[static_cast<size_t>(k)] = static_cast<char>(size >> (8 * k));
  protosupport::MarshalTo(msg, std::span<char>(frame).subspan(4));
  out_.write(frame.data(), static_cast<std::streamsize>(frame.size()));
  if (!out_) return base::Errorf("status log: writing a frame of %d bytes failed", frame.size());
  return {};
}

}  // namespace norvak::buildengine::api::services::control
