// The editors that open a development container: Visual Studio Code and its Insiders
// edition, with the container-attach extension they need.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace norvak::system::editors {

// The extension that attaches the editor to a running container.
inline constexpr std::string_view kContainersExtension = "ms-vscode-remote.remote-containers";

class DevEditor {
 public:
  // "vscode" (program "code") or "vscodeinsiders" (program "code-insiders").
  explicit DevEditor(std::string id);

  const std::string& ID() const { return id_; }
  // Looks the program up once and keeps it: on the search path, else in the file
  // association of the local machine, then of the current user.
  bool IsPresent();
  // The program, looked up afresh ("" when not found).
  std::string Command() const;
  // Whether `<program> --list-extensions` lists the container-attach extension.
  bool HasPreRequisites(const base::Context& ctx) const;
  // Opens the folder of the running container in the editor.
  [[nodiscard]] base::Error Start(const base::Context& ctx, std::string_view container, std::string_view folder) const;

 private:
  std::string id_;
  std::string program_;
  std::string registryKey_;
  std::string command_;
};

// The editor with the identifier (compared exactly) when it is present.
std::optional<DevEditor> Get(std::string_view id);
// Visual Studio Code, else its Insiders edition, else "VSCode should be installed to be able to
// open the dev environments".
base::Result<DevEditor> First();
// "--folder-uri=vscode-remote://attached-container+<hex of {"containerName":"/<name>"}><folder>".
std::string OpenArgument(std::string_view container, std::string_view folder);

}  // namespace norvak::system::editors
