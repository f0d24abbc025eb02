/*
 * Turns a written key description into bytes and filters a reader for that byte sequence. The
 * proxy keeps two pieces of state between reads: how many bytes of the sequence have matched, and
 * bytes that did not fit the caller's buffer. Matched bytes need no copy of their own, because
 * they equal the start of the sequence and can be rebuilt from it.
 */
#include "cli/term/escape.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/format.h"
#include "base/strings.h"

namespace norvak::cli::term {
namespace {

// The byte value of each name is its position.
constexpr std::array<std::string_view, 32> kKeyNames = {
    "ctrl-@", "ctrl-a", "ctrl-b", "ctrl-c", "ctrl-d", "ctrl-e", "ctrl-f", "ctrl-g", "ctrl-h", "ctrl-i", "ctrl-j",
    "ctrl-k", "ctrl-l", "ctrl-m", "ctrl-n", "ctrl-o", "ctrl-p", "ctrl-q", "ctrl-r", "ctrl-s", "ctrl-t", "ctrl-u",
    "ctrl-v", "ctrl-w", "ctrl-x", "ctrl-y", "ctrl-z", "ctrl-[", "ctrl-\\", "ctrl-]", "ctrl-^", "ctrl-_"};

}  // namespace

const base::Error& EscapeError() {
  static const base::Error err = base::Error::New("read escape sequence");
  return err;
}

base::Result<std::string> ToBytes(std::string_view keys) {
  std::string out;
  for (const std::string& part : base::Split(keys, ",")) {
    // A single byte stands for itself. Names are matched exactly, so Ctrl-P is unknown, and so is
    // the empty part between two commas.
    if (part.size() == 1) {
      out += part[0];
      continue;
    }
    auto it = std::find(kKeyNames.begin(), kKeyNames.end(), part);
    if (it != kKeyNames.end()) {
      // The index is the byte: ctrl-p is at position 16 and gives 0x10.
      out += static_cast<char>(it - kKeyNames.begin());
    } else if (part == "DEL") {
      out += static_cast<char>(127);
    } else {
      return base::Errorf("Unknown character: '%s'", part);
    }
  }
  return out;
}

base::Partial<size_t> EscapeProxy::Read(char* p, size_t len) {
  const size_t keyLen = escapeKeys_.size();
  // A full match leaves the position at keyLen, which marks the proxy as finished and must be
  // caught before the position is used as an index below.
  if (keyLen > 0 && escapeKeyPos_ == keyLen) return {0, EscapeError()};

  size_t n = std::min(buf_.size(), len);
  std::memcpy(p, buf_.data(), n);
  buf_.erase(0, n);

  auto [nr, err] = r_(p + n, len - n);
  n += nr;
  if (keyLen == 0) return {n, err};

  for (size_t i = 0; i < n; ++i) {
    if (p[i] == escapeKeys_[escapeKeyPos_]) {
      ++escapeKeyPos_;
      if (escapeKeyPos_ == keyLen) {
        // For input 01 10 11 02 and keys 10 11 the match ends at i = 2, so 2 + 1 - 2 = 1 byte is
        // returned and the 02 is dropped. If the sequence began in an earlier read, fewer than
        // keyLen bytes may be here, and the count is 0.
        const size_t before = i + 1 >= keyLen ? i + 1 - keyLen : 0;
        return {before, EscapeError()};
      }
      continue;
    }
    // A partial sequence begun in an earlier read was held back: those of its bytes go in
    // front again. The i bytes before this one are in this read already.
    if (i < escapeKeyPos_) {
      const size_t carried = escapeKeyPos_ - i;
      std::string combined = escapeKeys_.substr(0, carried);
      combined.append(p, n);
      const size_t fit = std::min(combined.size(), len);
      std::memcpy(p, combined.data(), fit);
      // What does not fit goes in front of bytes still waiting, which keeps the input order.
      buf_.insert(0, combined, fit, std::string::npos);
      n = fit;
      // Moves i back onto the mismatching byte, now further along. That byte is not tried as a new
      // start of the sequence.
      i += carried;
    }
    escapeKeyPos_ = 0;
  }
  // Bytes matched so far stay held back. The match can be longer than this read when it spans
  // several, hence the guard against going below zero.
  return {n > escapeKeyPos_ ? n - escapeKeyPos_ : 0, err};
}

}  // namespace norvak::cli::term
