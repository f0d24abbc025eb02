#include "common/pkg/system/editors/editors.h"

#include <filesystem>

#include "base/process.h"

namespace norvak::system::editors {
namespace {

std::string vscodeCommand() {
  auto path = base::LookPath("Code");
  return path.ok() ? *path : "";
}

bool commandExists(const std::string& command) {
  std::error_code ec;
  return !command.empty() && std::filesystem::exists(command, ec);
}

}  // namespace

std::vector<Editor> KnownEditors() {
  return {
      {.ID = "vscode", .Name = "Visual Studio Code", .Command = vscodeCommand()},
      // Found through the registry's installation keys, which the registry stand-in cannot
      // enumerate yet.
      {.ID = "intellij", .Name = "IntelliJ IDEA", .Command = ""},
      {.ID = "goland", .Name = "Goland", .Command = "/usr/local/bin/goland"},
  };
}

base::Result<Editor> GetOrDefault(std::string_view id) {
  auto known = KnownEditors();
  for (const auto& e : known) {
    if (e.ID == id && commandExists(e.Command)) return e;
  }
  for (const auto& e : known) {
    if (commandExists(e.Command)) return e;
  }
  return base::Error::New("no editor found");
}

}  // namespace norvak::system::editors
