#include "common/pkg/system/editors/editors.h"

#include <filesystem>

#include "base/process.h"
#include "common/pkg/paths/filepath.h"
#include "platform/registry.h"

namespace norvak::system::editors {
namespace {

using platform::RegistryRoot;

// The default (unnamed) text value of the first sub-key of the key at path in
// HKEY_LOCAL_MACHINE; "" on any failure.
std::string firstSubKeyDefault(std::string_view path) {
  auto names = platform::ReadSubKeyNames(RegistryRoot::LocalMachine, path);
  if (!names.ok() || names->empty()) return "";
  auto key = platform::OpenKey(RegistryRoot::LocalMachine, std::string(path) + "\\" + names->front());
  if (!key.ok()) return "";
  auto value = key->GetStringValue("");
  key->Close().IgnoreError();
  return value.ok() ? *value : "";
}

std::string vscodeCommand() {
  if (auto path = base::LookPath("Code"); path.ok()) return *path;
  // The file association's command line, taken unchanged: a quoted command line names no
  // file, so the editor then counts as absent.
  return firstSubKeyDefault(R"(SOFTWARE\Classes\VSCodeSourceFile\shell\open)");
}

std::string intellijCommand() {
  std::string folder = firstSubKeyDefault(R"(SOFTWARE\WOW6432Node\JetBrains\IntelliJ IDEA)");
  if (folder.empty()) return "";
  return paths::Join(folder, "bin", "idea64.exe");
}

bool commandExists(const std::string& command) {
  std::error_code ec;
  return !command.empty() && std::filesystem::exists(command, ec);
}

}  // namespace

std::vector<Editor> KnownEditors() {
  return {
      {.ID = "vscode", .Name = "Visual Studio Code", .Command = vscodeCommand()},
      {.ID = "intellij", .Name = "IntelliJ IDEA", .Command = intellijCommand()},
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
