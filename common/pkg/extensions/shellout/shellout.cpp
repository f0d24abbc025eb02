#include "common/pkg/extensions/shellout/shellout.h"

#include <filesystem>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"

extern char** environ;

namespace norvak::extensions::shellout {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("extensions");
  return l;
}

Output runCmd(base::Command& cmd) {
  Output out;
  cmd.Stdout = base::Stdio::Capture(&out.Stdout);
  cmd.Stderr = base::Stdio::Capture(&out.Stderr);
  out.Err = cmd.Run();
  return out;
}

class tool final : public Tool {
 public:
  explicit tool(Options o) : o_(std::move(o)) {
    if (!o_.binDir) o_.binDir = [] { return paths::InstallPaths().BinResourcesPath(); };
  }

  Output ExecNorvakCmd(const base::Context& ctx, const std::vector<std::string>& args) override {
    auto dir = o_.binDir();
    if (!dir.ok()) {
      return {"", "", base::Errorf("failed to get Norvak CLI directory (<Norvak install>/Resources/bin): %w",
                                   dir.error())};
    }
    // The installed tool carries its executable extension.
    std::string program = (std::filesystem::path(*dir) / "norvak").string();
    std::error_code ec;
    if (!std::filesystem::exists(program, ec) && std::filesystem::exists(program + ".exe", ec)) program += ".exe";
    std::vector<std::string> full = {"--context", std::string(DesktopContext)};
    full.insert(full.end(), args.begin(), args.end());
    const std::vector<std::string> env = {"NORVAK_METRICS_SOURCE=" + std::string(MetricsSource)};
    Output first = ExecWithContextInDir(ctx, "", program, full, env);
    if (!first.Err || !base::Contains(first.Err.Message(), "context \"desktop-linux\" does not exist")) return first;
    log().Infof("context 'desktop-linux' does not exist, trying to recreate it");
    base::Error made = o_.ensureDesktopContext ? o_.ensureDesktopContext(ctx)
                                               : base::Error::New("no way to create the context here");
    if (made) {
      log().Warnf("could not recreate context 'desktop-linux', forwarding original error. Context creation error: %v",
                  made);
      return first;
    }
    log().Infof("context 'desktop-linux' recreated, retrying norvak command %s %s", program, base::Join(full, " "));
    return ExecWithContextInDir(ctx, "", program, full, env);
  }

  Output ExecWithContextInDir(const base::Context& ctx, const std::string& dir, const std::string& program,
                              const std::vector<std::string>& args, const std::vector<std::string>& env) override {
    base::Command cmd(ctx, program, args);
    if (!dir.empty()) cmd.Dir = dir;
    std::vector<std::string> all;
    for (char** e = environ; e && *e; ++e) all.emplace_back(*e);
    all.insert(all.end(), env.begin(), env.end());
    cmd.Env = all;
    Output out = runCmd(cmd);
    if (out.Err) {
      out.Err = base::Errorf("executing '%s %s' : %s: %s", program, base::Join(args, " "), out.Err.Message(),
                             out.Stdout + "\n" + out.Stderr);
    }
    return out;
  }

 private:
  Options o_;
};

}  // namespace

std::shared_ptr<Tool> NewTool(Options options) { return std::make_shared<tool>(std::move(options)); }

}  // namespace norvak::extensions::shellout
