#include "engineclient/stdcopy/stdcopy.h"

#include <cstring>
#include <vector>

#include "base/format.h"

namespace norvak::engineclient::stdcopy {
namespace {

constexpr size_t kHeaderLen = 8;
// A full 32 KiB frame and its header fit, with a byte to spare.
constexpr size_t kStartBufferLen = 32 * 1024 + kHeaderLen + 1;

enum class Fill { Enough, Ended, Failed };

// The unread bytes of the stream: buf[start, end). Frames are consumed by moving start;
// the held bytes move to the front only when more must be read, so that many small frames
// from one read cost one move, not one each.
struct Window {
  std::vector<char> buf;
  size_t start = 0;
  size_t end = 0;

  size_t held() const { return end - start; }
  const char* data() const { return buf.data() + start; }
};

// Reads until the window holds at least want bytes.
Fill FillTo(const Reader& src, Window& w, size_t want, base::Error& err) {
  if (w.held() >= want) return Fill::Enough;
  if (w.start > 0) {
    std::memmove(w.buf.data(), w.data(), w.held());
    w.end -= w.start;
    w.start = 0;
  }
  while (w.end < want) {
    base::Result<size_t> n = src(w.buf.data() + w.end, w.buf.size() - w.end);
    if (!n.ok()) {
      if (base::Is(n.error(), base::ErrEOF)) return Fill::Ended;
      err = n.error();
      return Fill::Failed;
    }
    if (*n == 0) return Fill::Ended;
    w.end += *n;
  }
  return Fill::Enough;
}

}  // namespace

void AppendFrame(std::string& out, StdType stream, std::string_view payload) {
  const auto len = static_cast<uint32_t>(payload.size());
  const char header[kHeaderLen] = {static_cast<char>(stream), 0, 0, 0,
                                   static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                                   static_cast<char>(len >> 8),  static_cast<char>(len)};
  out.append(header, kHeaderLen);
  out.append(payload);
}

CopyResult StdCopy(const Writer& out, const Writer& err, const Reader& src) {
  if (!out || !err) return {0, base::Error::New("stdcopy: both the output and the error writer must be given")};
  Window w{std::vector<char>(kStartBufferLen)};
  int64_t written = 0;
  while (true) {
    base::Error read_err;
    switch (FillTo(src, w, kHeaderLen, read_err)) {
      case Fill::Ended: return {written, {}};
      case Fill::Failed: return {0, read_err};
      case Fill::Enough: break;
    }
    const auto* header = reinterpret_cast<const uint8_t*>(w.data());
    const Writer* dest = nullptr;
    switch (header[0]) {
      case static_cast<uint8_t>(StdType::Stdin):
      case static_cast<uint8_t>(StdType::Stdout): dest = &out; break;
      case static_cast<uint8_t>(StdType::Stderr): dest = &err; break;
      case static_cast<uint8_t>(StdType::Systemerr): break;
      default: return {0, base::Errorf("Unrecognized input header: %d", int(header[0]))};
    }
    const size_t frame_len =
        (size_t(header[4]) << 24) | (size_t(header[5]) << 16) | (size_t(header[6]) << 8) | size_t(header[7]);
    if (frame_len > kMaxFrameSize) {
      return {0, base::Errorf("stdcopy: frame of %d bytes is larger than the limit of %d bytes", frame_len,
                              kMaxFrameSize)};
    }
    const size_t frame_end = kHeaderLen + frame_len;
    // The buffer grows for a frame larger than it and never shrinks.
    if (frame_end > w.buf.size()) w.buf.resize(frame_end + 1);
    switch (FillTo(src, w, frame_end, read_err)) {
      case Fill::Ended: return {written, {}};
      case Fill::Failed: return {0, read_err};
      case Fill::Enough: break;
    }
    const std::string_view payload(w.data() + kHeaderLen, frame_len);
    if (dest == nullptr) return {written, base::Errorf("error from daemon in stream: %s", payload)};
    base::Result<size_t> n = (*dest)(payload);
    if (!n.ok()) return {0, n.error()};
    if (*n != frame_len) return {0, ErrShortWrite};
    written += static_cast<int64_t>(frame_len);
    w.start += frame_end;
  }
}

base::Result<std::string> Combined(const Reader& src) {
  std::string out;
  auto sink = [&out](std::string_view d) -> base::Result<size_t> {
    out.append(d);
    return d.size();
  };
  auto copied = StdCopy(sink, sink, src);
  if (copied.err) return copied.err;
  return out;
}

}  // namespace norvak::engineclient::stdcopy
