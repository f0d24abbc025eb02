// A loopback OTLP/gRPC receiver for tests: listens on a Unix socket of its own and records
// every span and metric it is sent.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace grpc {
class Server;
}

namespace norvak::telemetry::otlptest {

// One received span, flattened for assertions (ids in hexadecimal).
struct ReceivedSpan {
  std::string name;
  std::string trace_id;
  std::string span_id;
  std::string parent_span_id;
  int kind = 0;
  std::map<std::string, std::string> attributes;  // every value in text form
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> events;
  std::vector<std::string> link_span_ids;
  std::map<std::string, std::string> resource;
};

struct ReceivedPoint {
  std::map<std::string, std::string> attributes;
  double value = 0;  // int, double or histogram count
  double sum = 0;    // histograms
};
struct ReceivedMetric {
  std::string name;
  std::string unit;
  std::string kind;  // "sum", "gauge" or "histogram"
  std::vector<ReceivedPoint> points;
};

class Receiver {
 public:
  // Listens on `socket_path` (a stale socket there is replaced); without one it only records
  // what Export hands it.
  explicit Receiver(std::string socket_path);
  Receiver();
  ~Receiver();

  // "unix://" followed by the socket path.
  std::string Endpoint() const;

  std::vector<ReceivedSpan> Spans() const;
  std::vector<ReceivedMetric> Metrics() const;
  // Waits (up to `limit`) for a span that satisfies `pred`; the span or nothing.
  std::optional<ReceivedSpan> WaitSpan(const std::function<bool(const ReceivedSpan&)>& pred,
                                       base::Duration limit = std::chrono::seconds(30)) const;
  std::optional<ReceivedSpan> WaitSpanNamed(const std::string& name,
                                            base::Duration limit = std::chrono::seconds(30)) const;
  // The latest received metric of that name that satisfies `pred`.
  std::optional<ReceivedMetric> WaitMetric(const std::string& name,
                                           const std::function<bool(const ReceivedMetric&)>& pred,
                                           base::Duration limit = std::chrono::seconds(30)) const;
  // How many export calls arrived.
  int Requests() const;

  // An OTLP/HTTP export: the protobuf body of a POST to "/v1/traces" or "/v1/metrics"; the HTTP
  // status to answer.
  int Export(std::string_view path, const std::string& body);

  // Answers every later export with UNAVAILABLE.
  void FailExports(bool fail);

  struct State;

 private:
  std::string socket_path_;
  std::shared_ptr<State> state_;
  std::unique_ptr<grpc::Server> server_;
  std::vector<std::shared_ptr<void>> services_;
};

// The hexadecimal text of a byte string.
std::string Hex(const std::string& bytes);

}  // namespace norvak::telemetry::otlptest
