// The engine-API calls of the distribution's socket, told to the backend's idle monitor without
// holding up the calls themselves.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/task.h"
#include "common/pkg/proxy/router.h"

namespace norvak::osmason::guestlink {

// Passes each start and stop to next from a task of its own, in the order they were made, one
// at a time: the router's request goes on at once instead of waiting for two round trips to
// the backend. Up to capacity notices wait; beyond that the router waits for room, so a
// backend that is gone slows calls down rather than letting the queue grow.
class apiCallReporter final : public proxy::OnAPICall {
 public:
  explicit apiCallReporter(std::shared_ptr<proxy::OnAPICall> next, size_t capacity = 4096,
                           std::chrono::milliseconds drainLimit = std::chrono::seconds(5));
  // Sends what still waits, for at most the drain limit: a stop left unsent would keep the
  // call counted as in flight.
  ~apiCallReporter() override;

  base::Error ApiCallStart(const base::Context& ctx, const std::string& method, const std::string& host,
                           const std::string& path, const std::string& raw_query,
                           const std::string& user_agent) override;
  base::Error ApiCallStop(const base::Context& ctx, const std::string& method, const std::string& host,
                          const std::string& path, const std::string& raw_query,
                          const std::string& user_agent) override;

 private:
  struct notice {
    bool start = false;
    std::string method, host, path, query, agent;
  };
  base::Error enqueue(notice n);
  void send();

  std::shared_ptr<proxy::OnAPICall> next_;
  std::chrono::milliseconds drainLimit_;
  base::Channel<notice> queue_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Task sender_;
};

}  // namespace norvak::osmason::guestlink
