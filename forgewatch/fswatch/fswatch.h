// Watches folders (not recursively) and reports each change of an entry in them: what the
// builder store and the command line's configuration are followed by.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/result.h"

namespace norvak::forgewatch::fswatch {

enum class Op { Create, Write, Remove, Rename, Chmod };

struct Event {
  std::string Name;  // the entry's path
  fswatch::Op Op;
};

class Watcher {
 public:
  // onEvent and onError run on the watcher's own task, one at a time, until it is destroyed.
  static base::Result<std::unique_ptr<Watcher>> New(std::function<void(const Event&)> onEvent,
                                                    std::function<void(const base::Error&)> onError);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  base::Error Add(const std::string& folder);

 private:
  Watcher() = default;
  void run();
  int fd_ = -1;
  int stop_ = -1;
  std::mutex mu_;
  std::map<int, std::string> folders_;
  std::function<void(const Event&)> onEvent_;
  std::function<void(const base::Error&)> onError_;
  std::thread task_;
};

}  // namespace norvak::forgewatch::fswatch
