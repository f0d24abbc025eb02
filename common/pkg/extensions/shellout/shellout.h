// Runs the system's command-line tool against the Linux engine's context, and other programs,
// capturing both outputs; the one recovery is recreating the desktop context when the tool
// says it does not exist.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace norvak::extensions::shellout {

// The name under which the tool reports the extension manager's usage.
inline constexpr std::string_view MetricsSource = "com.norvak.desktop.extensions";
inline constexpr std::string_view DesktopContext = "desktop-linux";

// The two outputs, kept also when the run failed.
struct Output {
  std::string Stdout;
  std::string Stderr;
  base::Error Err;
};

class Tool {
 public:
  virtual ~Tool() = default;
  // The tool with "--context desktop-linux" before args.
  virtual Output ExecNorvakCmd(const base::Context& ctx, const std::vector<std::string>& args) = 0;
  // Any program; dir empty for the current folder, env entries "NAME=value" added to ours.
  virtual Output ExecWithContextInDir(const base::Context& ctx, const std::string& dir, const std::string& program,
                                      const std::vector<std::string>& args,
                                      const std::vector<std::string>& env) = 0;
};

struct Options {
  // The installation's binaries folder; the installation's own by default.
  std::function<base::Result<std::string>()> binDir;
  // Makes the desktop context exist and point at the Linux engine.
  std::function<base::Error(const base::Context&)> ensureDesktopContext;
};

std::shared_ptr<Tool> NewTool(Options options = {});

}  // namespace norvak::extensions::shellout
