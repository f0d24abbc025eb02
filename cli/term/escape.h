// Detach keys: the key description users write ("ctrl-p,ctrl-q") as bytes, and a reader that
// passes input through until it has seen that byte sequence.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/partial.h"
#include "base/result.h"

namespace norvak::cli::term {

// What the escape reader returns once the whole sequence has been read: "read escape sequence".
const base::Error& EscapeError();

base::Result<std::string> ToBytes(std::string_view keys);

// Like a Go reader: a count of bytes placed and, possibly at the same time, an error.
using ReadFunc = std::function<base::Partial<size_t>(char* p, size_t n)>;

// Bytes that may begin the sequence are held back until a later read tells whether the
// sequence follows; the bytes before a completed sequence are returned with EscapeError, and
// every read after it returns EscapeError alone.
class EscapeProxy {
 public:
  EscapeProxy(std::string escapeKeys, ReadFunc r) : escapeKeys_(std::move(escapeKeys)), r_(std::move(r)) {}
  base::Partial<size_t> Read(char* p, size_t n);

 private:
  std::string escapeKeys_;
  size_t escapeKeyPos_ = 0;
  ReadFunc r_;
  std::string buf_;
};

}  // namespace norvak::cli::term
