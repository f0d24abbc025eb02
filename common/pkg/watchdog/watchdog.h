// The watchdog pipe that ties worktable's life to corehost's: the read end, already holding the
// handshake text, becomes worktable's standard input; the write end stays with corehost, so
// worktable sees the end of its input when corehost closes it or dies.
#pragma once

#include <memory>
#include <string_view>

#include "base/process.h"
#include "base/result.h"

namespace norvak::watchdog {

// The text both programs know; exactly 69 bytes.
inline constexpr std::string_view kHandshake = "norvak-desktop-watchdog/v1: when this pipe closes the server will end";
static_assert(kHandshake.size() == 69);

struct Pipe {
  std::shared_ptr<base::PipeFile> reader;
  std::shared_ptr<base::PipeFile> closer;
};

// A new pipe whose read end holds the handshake.
base::Result<Pipe> New();

}  // namespace norvak::watchdog
