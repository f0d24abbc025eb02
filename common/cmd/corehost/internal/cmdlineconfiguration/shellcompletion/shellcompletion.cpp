/*
 * Supplies the set-up object with its runner and system environment: the constructor takes the
 * real ones, and MockSystemEnvironment swaps both for a test's own. Initialize only stores the two
 * paths.
 */
#include "common/cmd/corehost/internal/cmdlineconfiguration/shellcompletion/shellcompletion.h"

#include "base/process.h"

namespace norvak::corehost::cmdlineconfiguration::shellcompletion {
namespace {

// Knows nothing but the default shell: every variable look-up answers "not set".
class fakeEnvironment : public sysenv::SystemEnvs {
 public:
  explicit fakeEnvironment(std::string shell) : shell_(std::move(shell)) {}
  base::Error LoadCurrentSystemEnvs() override { return {}; }
  std::pair<std::string, bool> Lookup(std::string_view) const override { return {"", false}; }
  std::string SystemDefaultShell() const override { return shell_; }

 private:
  std::string shell_;
};

base::Result<std::string> runProgram(const std::string& program, const std::vector<std::string>& args) {
  base::Command cmd(program, args);
  auto [out, err] = cmd.Output();
  // When the command reports an error, the output read so far is dropped and only the error goes
  // back.
  if (err) return err;
  return out;
}

}  // namespace

shellSetup::shellSetup() {
  c.run = runProgram;
  c.systemShell = sysenv::New();
}

void shellSetup::Initialize(std::string homeDirectory, std::string norvakCliBinary) {
  c.homeDirectory = std::move(homeDirectory);
  c.norvakCliBinary = std::move(norvakCliBinary);
}

void shellSetup::MockSystemEnvironment(std::string name, RunFunc run) {
  // Copied before the next line moves name away; the other order would leave shell without the
  // name.
  shell = name;
  c.systemShell = std::make_shared<fakeEnvironment>(std::move(name));
  c.run = std::move(run);
}

std::shared_ptr<shellSetup> New() { return std::make_shared<shellSetup>(); }

}  // namespace norvak::corehost::cmdlineconfiguration::shellcompletion
