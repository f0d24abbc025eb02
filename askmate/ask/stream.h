// The service's answer as the agent loop reads it: lines of "data: " and one JSON chunk each.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "askmate/types/types.h"
#include "base/result.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::askmate::ask {

// The longest answer line; a longer one is an error, never the answer's end.
inline constexpr size_t kMaxLine = 64 << 10;

// "the answer has a line longer than 64 KiB".
const base::Error& ErrLineTooLong();

// Lines of a body, without their line end ("\n" or "\r\n"); none at the end of the body.
class LineReader {
 public:
  // beforeRead runs each time the lines read so far are used up and the body is read again,
  // which may wait for the peer.
  explicit LineReader(httpclient::ReadCloser& body, std::function<void()> beforeRead = nullptr)
      : body_(body), beforeRead_(std::move(beforeRead)) {}
  base::Result<std::optional<std::string>> Next();

 private:
  httpclient::ReadCloser& body_;
  std::function<void()> beforeRead_;
  std::string buf_;
  size_t start_ = 0;  // where the next line begins in buf_
  size_t scanned_ = 0;
  bool eof_ = false;
};

// The chunk's JSON text of a data line ("data:" and one optional blank dropped); none for a line
// that carries no data (blank, a comment, another field).
std::optional<std::string_view> DataOf(std::string_view line);
base::Result<types::BackendChunk> DecodeChunk(std::string_view data);

}  // namespace norvak::askmate::ask
