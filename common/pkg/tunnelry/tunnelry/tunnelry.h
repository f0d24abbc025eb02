// The operations of a port publishing implementation, the error of a forward that cannot be
// bound, and the client of a port service that answers them over HTTP on a local socket.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/pkg/backend/ports/ports.h"
#include "common/pkg/logger/writer.h"

namespace norvak::tunnelry {

using Record = backend::ports::PortForward;

class Implementation {
 public:
  virtual ~Implementation() = default;
  virtual base::Error DumpState(const base::Context& ctx, logger::Writer& w) = 0;
  virtual base::Error Expose(const base::Context& ctx, const Record& f) = 0;
  virtual base::Error ExposeVolatile(const base::Context& ctx, const Record& f) = 0;
  virtual base::Error FlushVolatile(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<Record>> ListExposed(const base::Context& ctx) = 0;
  virtual base::Error Unexpose(const base::Context& ctx, const Record& f) = 0;
};

// A port API client; any client serves where an implementation is expected.
class Client : public Implementation {};

// A forward could not be bound. Callers recognise it by type, so it travels unwrapped.
class ExposeError : public base::ErrorImpl {
 public:
  explicit ExposeError(std::string message) : Message_(std::move(message)) {}
  std::string Message() const override { return Message_; }
  std::string Message_;
};
base::Error NewExposeError(std::string message);
// The ExposeError in err's chain, or null.
const ExposeError* AsExposeError(const base::Error& err);

// Every request dials `path` ("unix://" prefix: a Unix socket, otherwise a named pipe) and is
// bounded by `timeout` as a whole, whatever the caller's context says.
std::shared_ptr<Client> NewClient(std::string path);
std::shared_ptr<Client> NewClientWithTimeout(std::string path, base::Duration timeout);

// The bodies a port service answers with.
base::Result<std::vector<Record>> DecodeList(std::string_view body);
base::Error DecodeExposeError(std::string_view body);
// A request body: the record as JSON with HTML escaping, ending in a newline.
base::Result<std::string> EncodeRecord(const Record& f);

}  // namespace norvak::tunnelry
