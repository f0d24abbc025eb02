// The update routes: the update state, checks, release highlights, download, installation,
// reset and the stream on which every change of the state reaches the user interface.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "common/cmd/corehost/internal/update/checker.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/sse.h"

namespace norvak::corehost::handlers::update {

class Handler : public ipc::Handler {
 public:
  // Registers itself as the checker's publisher, which publishes the current state at once.
  static std::shared_ptr<Handler> NewHandler(std::shared_ptr<corehost::update::Checker> checker);
  ~Handler() override;

  std::vector<ipc::Route> Routes() override;
  void UpdateLoginInfo();

 private:
  explicit Handler(std::shared_ptr<corehost::update::Checker> checker) : checker(std::move(checker)) {}
  void publish(const backend::update::State& s);

  std::shared_ptr<corehost::update::Checker> checker;
  std::shared_ptr<ipc::Events> events = ipc::NewEvents();
  std::mutex m;
  bool initialised = false;
};

}  // namespace norvak::corehost::handlers::update
