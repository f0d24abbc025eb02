// The virtual machine's event service for tests: records every message and accepts it.
#pragma once

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/strings.h"
#include "common/pkg/grpcfuse/pb/event.grpc.pb.h"
#include "common/pkg/grpcfuse/server/server_testing.h"

namespace norvak::grpcfuse::volume::testing {

using server::testing::Eventually;

// The host path of a message, its components joined again.
inline std::string Joined(const pb::EventMessage& m) { return base::Join({m.path().begin(), m.path().end()}, "\\"); }

// gRPC can call the service from several threads, so one mutex covers the list for writers and
// readers alike. Messages stay in the order they arrived, and nothing clears them.
class EventRecorder final : public pb::Event::Service {
 public:
  grpc::Status Write(grpc::ServerContext*, const pb::EventMessage* m, pb::ErrorResponse*) override {
    std::lock_guard lock(m_);
    got_.push_back(*m);
    return grpc::Status::OK;
  }
  // Adds one empty error for each message: the watcher matches errors to messages by index and
  // counts an empty text as injected.
  grpc::Status WriteMany(grpc::ServerContext*, const pb::EventsMessage* m, pb::EventsResponse* resp) override {
    std::lock_guard lock(m_);
    for (const auto& e : m->messages()) {
      got_.push_back(e);
      resp->add_errors();
    }
    return grpc::Status::OK;
  }
  // Returns a copy, so a test can walk it while further messages arrive.
  std::vector<pb::EventMessage> Got() {
    std::lock_guard lock(m_);
    return got_;
  }
  // Matches the whole joined path exactly, whatever the message's action.
  bool Saw(const std::string& path) {
    std::lock_guard lock(m_);
    return std::any_of(got_.begin(), got_.end(), [&](const pb::EventMessage& m) { return Joined(m) == path; });
  }

 private:
  std::mutex m_;
  std::vector<pb::EventMessage> got_;
};

}  // namespace norvak::grpcfuse::volume::testing
