#include "osmason/pkg/guestlink/apicalls.h"

#include <utility>

#include "osmason/pkg/guestlink/log.h"

namespace norvak::osmason::guestlink {

apiCallReporter::apiCallReporter(std::shared_ptr<proxy::OnAPICall> next, size_t capacity,
                                 std::chrono::milliseconds drainLimit)
    : next_(std::move(next)), drainLimit_(drainLimit), queue_(capacity) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  sender_ = base::Task("API call reports", [this] { send(); });
}

apiCallReporter::~apiCallReporter() {
  queue_.Close();
  // The sender ends once the queue is empty; a backend that does not answer is given up on.
  base::Channel<bool> drained(1);
  base::Task watch("API call reports' drain", [&] {
    sender_.Join();
    drained.TrySend(true);
  });
  auto [limit, stop] = base::WithTimeout(base::Context::Background(), drainLimit_);
  if (!drained.Recv(limit)) {
    Log().Warnf("API call reports: %d left unsent after %d ms", static_cast<int>(queue_.Len()),
                static_cast<int>(drainLimit_.count()));
    cancel_();
  }
  stop();
  watch.Join();
  cancel_();
}

base::Error apiCallReporter::enqueue(notice n) {
  // Never the request's context: a call that ends while its notice waits still has it sent.
  if (auto err = queue_.Send(std::move(n), ctx_)) return err;
  return {};
}

base::Error apiCallReporter::ApiCallStart(const base::Context&, const std::string& method, const std::string& host,
                                          const std::string& path, const std::string& raw_query,
                                          const std::string& user_agent) {
  return enqueue({true, method, host, path, raw_query, user_agent});
}

base::Error apiCallReporter::ApiCallStop(const base::Context&, const std::string& method, const std::string& host,
                                         const std::string& path, const std::string& raw_query,
                                         const std::string& user_agent) {
  return enqueue({false, method, host, path, raw_query, user_agent});
}

void apiCallReporter::send() {
  while (auto n = queue_.Recv(ctx_)) {
    base::Error err = n->start ? next_->ApiCallStart(ctx_, n->method, n->host, n->path, n->query, n->agent)
                               : next_->ApiCallStop(ctx_, n->method, n->host, n->path, n->query, n->agent);
    if (err) Log().Warnf(n->start ? "OnAPICallStart: %v" : "OnAPICallStop: %v", err);
    if (ctx_.IsDone()) return;
  }
}

}  // namespace norvak::osmason::guestlink
