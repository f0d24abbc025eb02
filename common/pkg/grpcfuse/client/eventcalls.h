// The VM's own calls through a mount that make its kernel raise, for the watchers in the VM, the
// change events of changes made on the host: new times (a modify or attribute change), a node
// made (a creation) or removed (a removal). The host has made the change already, so the mount
// answers these calls itself and never passes them on: passed on, new times would change the
// host's file again and come back as another event. Only the armed thread's call for the armed
// path is answered so; every other caller's goes to the host as ever.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fuse/api.h"

namespace norvak::grpcfuse::client {

class EventCalls {
 public:
  enum class Kind { kTimes, kCreate, kRemove };

  // Armed from construction to destruction, for the calling thread and the path below the mount.
  class Armed {
   public:
    Armed(EventCalls& calls, Kind kind, std::string path);
    ~Armed();
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;

   private:
    EventCalls& calls_;
  };

  // The armed kind when the request is the armed thread's for the armed path.
  std::optional<Kind> Match(const fuse::Context* ctx, std::string_view path);
  // For a creation: the node is made (what the host made is what a look-up answers from now on).
  void Made();
  // For a creation: whether the node is made.
  bool IsMade();

 private:
  std::mutex mu_;
  bool armed_ = false;
  Kind kind_ = Kind::kTimes;
  std::string path_;
  uint32_t tid_ = 0;
  bool made_ = false;
};

}  // namespace norvak::grpcfuse::client
