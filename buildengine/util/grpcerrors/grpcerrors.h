// Errors across gRPC boundaries, both ways: an error becomes a status whose code follows its
// kind and whose details carry its stacks and typed parts, and such a status becomes an error
// again with them restored, so that an engine's error can be asked for its kind, exit code and
// stacks on this side.
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include <grpcpp/support/status.h>

#include "base/context.h"
#include "base/error.h"
#include "buildengine/util/rpcstatus/status.pb.h"

namespace norvak::buildengine::util::grpcerrors {

using Status = google::rpc::Status;

// An error that reports a gRPC code of its own.
class CodeError {
 public:
  virtual ~CodeError() = default;
  virtual grpc::StatusCode Code() const = 0;
};

// An error that carries a gRPC status (a missing one reads as OK).
class StatusCarrier {
 public:
  virtual ~StatusCarrier() = default;
  virtual std::optional<Status> GRPCStatus() const = 0;
};

// The error that stands for a received status: its message alone for OK and Unknown, else the
// code's name, ": " and the message.
class grpcStatusError : public base::ErrorImpl, public StatusCarrier {
 public:
  explicit grpcStatusError(Status st) : st_(std::move(st)) {}
  std::string Message() const override;
  std::optional<Status> GRPCStatus() const override { return st_; }
  const Status& status() const { return st_; }

 private:
  Status st_;
};

// The standard name of a code ("DeadlineExceeded", "NotFound"), or "Code(N)".
std::string CodeName(grpc::StatusCode code);

// The framework's error of a failed call (empty for OK): its status, details as received.
base::Error FromStatus(const grpc::Status& st);
// The framework's status of an error that ToGRPC made (or any status carrier); OK when empty.
grpc::Status ToStatus(const base::Error& err);

// The status form of err (empty for none or for code OK).
base::Error ToGRPC(const base::Context& ctx, const base::Error& err);
// err rebuilt from its status: stacks and typed parts as wrappers, with the receiving call's
// own stack; an error without a status comes back unchanged.
base::Error FromGRPC(const base::Error& err);
// The gRPC code that err stands for.
grpc::StatusCode Code(const base::Error& err);
// The status err carries, found through single causes; (nothing, true) for an empty err.
std::pair<std::optional<Status>, bool> AsGRPCStatus(const base::Error& err);
// A copy of st with details appended, each as the JSON of its message under its type URL.
base::Result<Status> withDetails(const base::Context& ctx, const Status& st,
                                 const std::vector<const google::protobuf::Message*>& details);

// The client side of a call: invoke makes the call and returns its status; the result is the
// rebuilt error.
base::Error UnaryClientInterceptor(const std::function<grpc::Status()>& invoke);
// The opening of a stream: open returns the framework's error of opening it; the result is its
// status form. Errors that arrive later on the open stream are the stream's own.
base::Error StreamClientInterceptor(const base::Context& ctx, const std::function<base::Error()>& open);
// The server side: the handler's failure as the status to answer with.
grpc::Status UnaryServerInterceptor(const base::Context& ctx, const std::function<base::Error()>& handler);
grpc::Status StreamServerInterceptor(const base::Context& ctx, const std::function<base::Error()>& handler);

}  // namespace norvak::buildengine::util::grpcerrors
