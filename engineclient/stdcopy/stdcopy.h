// The engine's multiplexed output stream: frames of an 8-byte header (stream byte, three
// unused bytes, big-endian payload length) followed by the payload, one after another.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace norvak::engineclient::stdcopy {

// The stream byte of a frame.
enum class StdType : uint8_t { Stdin = 0, Stdout = 1, Stderr = 2, Systemerr = 3 };

// A destination: takes the bytes and returns how many it took (fewer without an error is a
// short write).
using Writer = std::function<base::Result<size_t>(std::string_view data)>;
// A source: reads up to n bytes into buf; the end of the stream is base::ErrEOF or a count of 0.
using Reader = std::function<base::Result<size_t>(char* buf, size_t n)>;

// A frame's payload may be at most this long: a header from a broken or hostile peer must not
// make us allocate gigabytes.
inline constexpr size_t kMaxFrameSize = 64 << 20;

inline const base::Error ErrShortWrite = base::Error::New("short write");

// Appends one frame carrying payload on the given stream to out.
void AppendFrame(std::string& out, StdType stream, std::string_view payload);

// What StdCopy returns: the payload bytes written and the error that ended the copy (none
// when the source ended).
struct CopyResult {
  int64_t written = 0;
  base::Error err;
};

// Splits the framed stream of src: standard input and output frames go to out, standard
// error frames to err (both must be given). A source that ends, even inside a frame, ends
// the copy cleanly; a read or write failure returns a count of 0 and the failure; a
// system-error frame returns the count so far and the engine's text.
CopyResult StdCopy(const Writer& out, const Writer& err, const Reader& src);

// Both streams of src, in the order their frames came, as one text (a container's logs read
// whole); a failure as StdCopy's.
base::Result<std::string> Combined(const Reader& src);

}  // namespace norvak::engineclient::stdcopy
