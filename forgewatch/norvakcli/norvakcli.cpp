#include "forgewatch/norvakcli/norvakcli.h"

#include "cli/command/cli.h"
#include "cli/config/configfile/configfile.h"
#include "cli/flags/options.h"
#include "forgewatch/logger/logger.h"

namespace norvak::forgewatch::norvakcli {

base::Result<Cli> newNorvakCLI() {
  auto c = cli::command::NewNorvakCli();
  if (!c.ok()) return c.error();
  if (auto err = (*c)->Initialize(cli::flags::ClientOptions{})) return err;
  return Cli(std::move(*c));
}

base::Result<std::shared_ptr<Ref>> Ref::New() {
  auto c = newNorvakCLI();
  if (!c.ok()) return c.error();
  std::shared_ptr<Ref> r(new Ref());
  r->cli_ = *c;
  r->current_ = (*c)->CurrentContext();
  logger::Log().Infof("current norvak context: %s", r->current_);
  return r;
}

Cli Ref::CLI() const {
  std::lock_guard l(mu_);
  return cli_;
}

std::string Ref::Current() const {
  std::lock_guard l(mu_);
  return current_;
}

base::Error Ref::SetCurrent(const std::string& name) {
  std::lock_guard l(mu_);
  auto fresh = newNorvakCLI();
  if (!fresh.ok()) return fresh.error();
  auto& cfg = (*fresh)->ConfigFile();
  cfg.CurrentContext = name;
  if (auto err = cfg.Save()) return err;
  auto next = newNorvakCLI();
  if (!next.ok()) return next.error();
  cli_ = *next;
  current_ = name;
  ps_->Send(true);
  return {};
}

}  // namespace norvak::forgewatch::norvakcli
