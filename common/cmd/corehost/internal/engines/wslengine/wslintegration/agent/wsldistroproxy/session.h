// One long-lived shell in a user's distribution that runs short commands one after the
// other. Each command's output ends at a fresh random marker line that carries the
// command's exit status, so that many commands share one wsl.exe start.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/partial.h"
#include "base/process.h"
#include "base/result.h"
#include "base/task.h"

namespace norvak::corehost::engines::wslengine::wslintegration::agent::wsldistroproxy {

// The longest output line a command may print (longer lines end the session).
inline constexpr size_t kMaxLineLength = 64 * 1024;

class wslSession {
 public:
  virtual ~wslSession() = default;
  virtual void Close() = 0;
  // The command's standard output; an error for a non-zero status, a dead shell or the end
  // of ctx (then ctx's error).
  virtual base::Partial<std::string> RunCmd(const base::Context& ctx, std::string_view command) = 0;
  // True once the session can run no more commands.
  virtual bool Closed() const = 0;
};

// 16 lower-case hexadecimal digits from the system's random source.
base::Result<std::string> genMarker();

// The line written to the shell for one command.
std::string markerCommandLine(std::string_view command, std::string_view marker);

// Reads one command's output, line by line, up to its marker line.
class markerReader {
 public:
  explicit markerReader(std::string marker) : marker_(std::move(marker)) {}
  // Takes one output line (without its line feed). Returns nothing while the marker has not
  // been seen; then the command's result: no error with output(), or the status error.
  std::optional<base::Error> Line(std::string_view line);
  const std::string& output() const { return output_; }

 private:
  std::string marker_;
  std::string output_;
};

// Starts `wsl.exe -d <distro> sh` bound to ctx (the session ends when ctx ends or on Close).
base::Result<std::shared_ptr<wslSession>> newWslDistroSession(const base::Context& ctx, const std::string& distro);

}  // namespace norvak::corehost::engines::wslengine::wslintegration::agent::wsldistroproxy
