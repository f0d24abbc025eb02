// A round-tripper that lets request modifiers change a copy of every request before a base
// round-tripper sends it, and a lazily fetching, seekable reader over one URL (byte ranges).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "common/pkg/httpclient/httpclient.h"
#include "registry/registry.h"

namespace norvak::registry::client::transport {

class RequestModifier {
 public:
  virtual ~RequestModifier() = default;
  virtual base::Error ModifyRequest(httpclient::Request& req) = 0;
};
using Modifier = std::shared_ptr<RequestModifier>;

// Appends its values after those the request already has, name by name.
Modifier NewHeaderRequestModifier(httpclient::Header header);

class Transport : public httpclient::RoundTripper, public std::enable_shared_from_this<Transport> {
 public:
  Transport(std::shared_ptr<httpclient::RoundTripper> base, std::vector<Modifier> modifiers);
  base::Result<httpclient::ResponsePtr> RoundTrip(const httpclient::RequestPtr& req) override;
  // Ends the copy in flight for the caller's request; nothing when none is.
  void CancelRequest(const httpclient::RequestPtr& req);
  // Copies in flight (for tests of their bookkeeping).
  size_t InFlight() const;

 private:
  struct InFlightCopy {
    httpclient::RequestPtr copy;
    base::CancelFunc cancel;
  };
  void forget(const httpclient::Request* caller);

  std::vector<Modifier> modifiers_;
  std::shared_ptr<httpclient::RoundTripper> base_;
  mutable std::mutex mu_;
  std::map<const httpclient::Request*, InFlightCopy> mod_req_;
};

std::shared_ptr<Transport> NewTransport(std::shared_ptr<httpclient::RoundTripper> base,
                                        std::vector<Modifier> modifiers);

// A "Content-Range" answer to a request from `offset` on: the total size, -1 when the server
// does not know it.
base::Result<int64_t> ParseContentRange(const std::string& header, int64_t offset);

using ErrorHandler = std::function<base::Error(const httpclient::ResponsePtr& resp)>;

// Sends nothing until the first Read or Seek.
std::unique_ptr<ReadSeekCloser> NewHTTPReadSeeker(httpclient::Client client, std::string url,
                                                  ErrorHandler error_handler);

}  // namespace norvak::registry::client::transport
