#include "common/pkg/system/editors/deveditors.h"

#include <cstdlib>

#include "base/format.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "platform/registry.h"

namespace norvak::system::editors {

namespace {

logger::ComponentLogger& log() {
  static logger::ComponentLogger l = logger::Component("editors");
  return l;
}

std::string registryDefault(platform::RegistryRoot root, const std::string& key) {
  auto k = platform::OpenKey(root, key);
  if (!k.ok()) return "";
  auto value = k->GetStringValue("");
  k->Close().IgnoreError();  // read only: nothing to lose
  return value.ok() ? *value : "";
}

std::string lookUp(const std::string& program, const std::string& key) {
  if (base::LookPath(program).ok()) {
    log().Infof("%s binary found in PATH", program);
    return program;
  }
  log().Warnf("%s binary not found in PATH", program);
  const char* path = std::getenv("PATH");
  log().Warnf("PATH is: %s", path ? path : "");
  if (std::string v = registryDefault(platform::RegistryRoot::LocalMachine, key); !v.empty()) {
    log().Infof("%s binary path found in LOCAL_MACHINE registry", program);
    return v;
  }
  if (std::string v = registryDefault(platform::RegistryRoot::CurrentUser, key); !v.empty()) {
    log().Infof("%s binary path found in CURRENT_USER registry", program);
    return v;
  }
  log().Warnf("%s registry key not found in REGISTRY", key);
  return "";
}

// The program's standard output, or the failure with its command line and output.
base::Result<std::string> run(const base::Context& ctx, const std::string& program, const std::string& arg) {
  base::Command cmd(ctx, program, {arg});
  std::string out, errOut;
  cmd.Stdout = base::Stdio::Capture(&out);
  cmd.Stderr = base::Stdio::Capture(&errOut);
  if (base::Error err = cmd.Run()) {
    return base::Error::New(
        base::Sprintf("error while executing '%s %s' : %s: %s%s", program, arg, err.Message(), out, errOut));
  }
  return out;
}

struct openTarget {
  std::string containerName;
};
BOOST_DESCRIBE_STRUCT(openTarget, (), (containerName))

}  // namespace

DevEditor::DevEditor(std::string id) : id_(std::move(id)) {
  const bool insiders = id_ == "vscodeinsiders";
  program_ = insiders ? "code-insiders" : "code";
  registryKey_ = insiders ? R"(SOFTWARE\Classes\VSCodeInsidersSourceFile\shell\open)"
                          : R"(SOFTWARE\Classes\VSCodeSourceFile\shell\open)";
}

bool DevEditor::IsPresent() {
  if (command_.empty()) command_ = lookUp(program_, registryKey_);
  return !command_.empty();
}

std::string DevEditor::Command() const { return lookUp(program_, registryKey_); }

bool DevEditor::HasPreRequisites(const base::Context& ctx) const {
  std::string program = Command();
  auto out = run(ctx, program, "--list-extensions");
  if (!out) {
    log().Warnf("error when executing: %s --list-extensions", program);
    log().Warnf("%v", out.error());
    return false;
  }
  for (const auto& line : base::Split(*out, "\n")) {
    if (base::TrimSpace(line) == kContainersExtension) {
      log().Infof("%s extension found", kContainersExtension);
      return true;
    }
  }
  return false;
}

base::Error DevEditor::Start(const base::Context& ctx, std::string_view container, std::string_view folder) const {
  std::string program = Command();
  std::string arg = OpenArgument(container, folder);
  if (id_ == "vscode") log().Debugf("Launching VSCode: %s %s", program, arg);
  // One argument, never read by a shell.
  auto out = run(ctx, program, arg);
  return out ? base::Error() : out.error();
}

std::string OpenArgument(std::string_view container, std::string_view folder) {
  auto json = base::json::Marshal(openTarget{"/" + std::string(base::TrimSpace(container))});
  return "--folder-uri=vscode-remote://attached-container+" + base::HexEncode(json ? *json : "") + std::string(folder);
}

std::optional<DevEditor> Get(std::string_view id) {
  for (const char* known : {"vscode", "vscodeinsiders"}) {
    DevEditor e(known);
    if (e.ID() == id && e.IsPresent()) return e;
  }
  return std::nullopt;
}

base::Result<DevEditor> First() {
  if (auto e = Get("vscode")) return *e;
  if (auto e = Get("vscodeinsiders")) return *e;
  return base::Error::New("VSCode should be installed to be able to open the dev environments");
}

}  // namespace norvak::system::editors
