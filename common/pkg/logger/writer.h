// Byte sinks shared by the log outputs, the rotating log files and the timestamp writer.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/partial.h"

namespace norvak::logger {

// A destination for bytes (Go's io.Writer): the number of bytes written, which counts even when
// the write failed part-way, and an error.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Partial<size_t> Write(std::string_view p) = 0;
};

// The process's standard error (unbuffered; each Write is one or more write(2) calls).
std::shared_ptr<Writer> Stderr();
// The process's standard output, the same way.
std::shared_ptr<Writer> Stdout();

// Accepts everything and keeps nothing.
std::shared_ptr<Writer> Discard();

}  // namespace norvak::logger
