// The VM memory balloon's stand-in: GET "/memory" answers the current target, POST "/memory"
// sets it; every request is recorded as one JSON line {"route": ..., "body": ...}.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/describe.h"
#include "base/error.h"
#include "common/pkg/ipc/server.h"

namespace norvak::balloon {

// The target as the service writes and reads it: a record of its own.
struct target {
  int64_t bytes = 0;
};
BOOST_DESCRIBE_STRUCT(target, (), (bytes))

struct Options {
  int64_t initial = int64_t{8} << 30;
  // "" records nothing.
  std::string recordFile;
};

class Balloon {
 public:
  explicit Balloon(Options o) : o_(std::move(o)), bytes_(o_.initial) {}
  void Register(ipc::Server& server);

 private:
  void record(const std::string& route, int64_t bytes);

  Options o_;
  std::mutex m_;
  int64_t bytes_;
};

}  // namespace norvak::balloon
