/*
 * Keeps one shared command-line object in step with the configuration's current context. Two paths
 * replace it: SetCurrent, which saves the file itself, and onConfigEvent, which reacts when the
 * file is replaced from outside. Both build a fresh object, swap it in together with the context
 * name under mu_, and then signal the subscribers.
 */
#include "forgewatch/norvakcli/norvakcli.h"

#include <filesystem>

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
  // The constructor is private, so make_shared could not reach it.
  std::shared_ptr<Ref> r(new Ref());
  r->cli_ = *c;
  r->current_ = (*c)->CurrentContext();
  // Started last, because an event is compared with current_, which must be filled in by then.
  if (auto err = r->setupWatchers()) return err;
  logger::Log().Infof("current norvak context: %s", r->current_);
  return r;
}

base::Error Ref::setupWatchers() {
  configFile_ = cli_->ConfigFile().Filename;
  const std::string folder = std::filesystem::path(configFile_).parent_path().string();
  std::error_code ec;
  // The folder may not exist before the first save, and a missing folder cannot be watched.
  std::filesystem::create_directories(folder, ec);
  if (ec) return base::Error::New("creating " + folder + ": " + ec.message());
  auto w = fswatch::Watcher::New([this](const fswatch::Event& e) { onConfigEvent(e); },
                                 [](const base::Error& err) {
                                   logger::Log().Errorf("%v", err.Wrap("norvak config watcher error"));
                                 });
  if (!w.ok()) return w.error();
  // The folder, not the file: the command line replaces the file whole, by a rename.
  if (auto err = (*w)->Add(folder)) return err;
  watcher_ = std::move(*w);
  return {};
}

void Ref::onConfigEvent(const fswatch::Event& e) {
  // The watch covers the whole folder, so other files' events are dropped here. A rename into
  // place arrives as a creation.
  if (e.Op != fswatch::Op::Create || e.Name != configFile_) return;
  std::lock_guard l(mu_);
  auto fresh = newNorvakCLI();
  // A configuration that cannot be loaded keeps the present object in use and signals nobody.
  if (!fresh.ok()) return;
  const std::string name = (*fresh)->CurrentContext();
  // Saves that leave the context alone end here, and so does the event caused by SetCurrent's own
  // save.
  if (name == current_) return;
  cli_ = *fresh;
  current_ = name;
  ps_->Send(true);
  logger::Log().Infof("current norvak context changed to: %s", name);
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
  // Held across the save, so the watcher's handler waits and then finds current_ already updated:
  // one switch, one signal.
  std::lock_guard l(mu_);
  auto fresh = newNorvakCLI();
  if (!fresh.ok()) return fresh.error();
  auto& cfg = (*fresh)->ConfigFile();
  cfg.CurrentContext = name;
  if (auto err = cfg.Save()) return err;
  // The first object loaded the configuration before the change, so another is made from the saved
  // file.
  auto next = newNorvakCLI();
  if (!next.ok()) return next.error();
  cli_ = *next;
  current_ = name;
  ps_->Send(true);
  return {};
}

}  // namespace norvak::forgewatch::norvakcli
