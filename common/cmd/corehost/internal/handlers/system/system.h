// The host routes: which code editor the backend uses, opening a folder in it, and the host's
// operating system.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/pkg/backend/system/system.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/system/editors/editors.h"
#include "common/pkg/system/system.h"

namespace norvak::corehost::handlers::system {

// A program and its argument vector, run without a shell in between.
struct editorRun {
  std::string program;
  std::vector<std::string> args;
};

// Whether the path names a batch file (".bat" or ".cmd", any letter case).
bool isBatchFile(std::string_view path);

// One argument as the Windows command-line splitting reads it back unchanged.
std::string quoteArg(std::string_view arg);

// A batch file can only run through the command interpreter, which reads its own
// metacharacters inside any quoting: such a batch path or argument is refused.
base::Result<editorRun> makeShellCmd(const std::string& batch, const std::vector<std::string>& args);

// The program resolved on the search path with its arguments; a batch file goes through the
// command interpreter.
base::Result<editorRun> makeCmd(const std::string& program, const std::vector<std::string>& args);

// The command that opens path (a Linux path of the distribution when wslDistro is set).
base::Result<editorRun> editorCommand(const ::norvak::system::editors::Editor& editor, const std::string& path,
                                      const std::string& wslDistro);

class Handler : public ipc::Handler {
 public:
  // The default editor and the host's version record; tests put their own in.
  std::function<base::Result<::norvak::system::editors::Editor>()> defaultEditor = [] {
    return ::norvak::system::editors::GetOrDefault("");
  };
  std::function<base::Result<::norvak::system::OsInfo>()> osInfo = [] { return ::norvak::system::GetSystemInfo(); };

  std::vector<ipc::Route> Routes() override;

  base::Result<backend::system::Editor> GetDefaultEditor(const base::Context& ctx);
  base::Result<backend::system::Editor> OpenDefaultEditor(const base::Context& ctx, const std::string& path,
                                                          const std::string& wslDistro);
  base::Result<backend::system::HostInfo> GetSystemInfo(const base::Context& ctx);

 private:
  base::Error getDefaultEditor(ipc::Session& s);
  base::Error openDefaultEditor(ipc::Session& s);
  base::Error getSystemInfo(ipc::Session& s);
};

// Runs the editor on the path and waits for it; a failure carries the command's output.
base::Error openEditor(const base::Context& ctx, const ::norvak::system::editors::Editor& editor,
                       const std::string& path, const std::string& wslDistro);

}  // namespace norvak::corehost::handlers::system
