// The one reference to the program's current command-line object, from which the managers take
// the configuration, the context store and the engine client. A switch of the current context
// through SetCurrent makes a fresh object and signals every subscriber.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "forgewatch/fswatch/fswatch.h"
#include "forgewatch/pubsub/pubsub.h"

namespace norvak::cli::command {
class Cli;
}

namespace norvak::forgewatch::norvakcli {

using Cli = std::shared_ptr<cli::command::Cli>;

class Ref {
 public:
  static base::Result<std::shared_ptr<Ref>> New();
  ~Ref() { watcher_.reset(); }  // its events use this reference
  // Fetched anew for each operation: a switch replaces it.
  Cli CLI() const;
  std::string Current() const;
  // One value per switch of the current context.
  std::shared_ptr<pubsub::Channel<bool>> Subscribe() { return ps_->Subscribe(); }
  // Saves name as the configuration's current context and takes a fresh object that reads it.
  base::Error SetCurrent(const std::string& name);

 private:
  Ref() = default;
  mutable std::mutex mu_;
  Cli cli_;
  std::string current_;
  std::shared_ptr<pubsub::Pubsub<bool>> ps_ = pubsub::Pubsub<bool>::New();
  // Follows the configuration file: a switch of its current context by the command line.
  base::Error setupWatchers();
  void onConfigEvent(const fswatch::Event& e);
  std::string configFile_;
  std::unique_ptr<fswatch::Watcher> watcher_;
};

// A command-line object as the command line makes one without flags.
base::Result<Cli> newNorvakCLI();

}  // namespace norvak::forgewatch::norvakcli
