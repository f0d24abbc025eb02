// Turning answers into results, shared by the endpoint calls.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "engineclient/api/types/registry/options.h"
#include "engineclient/client/container_request.h"

namespace norvak::engineclient::client {

// The body of a stream answer, handed to the caller; or the error, the answer released.
inline base::Result<httpclient::Body> streamBody(RequestResult r) {
  if (r.err) {
    ensureReaderClosed(r.resp);
    return r.err;
  }
  return r.resp->Body;
}

// The report of a prune answer; a report that does not decode gives
// "<what>: <decoder message>". The answer is released.
template <typename T>
base::Result<T> decodePruneReport(RequestResult r, std::string_view what) {
  if (r.err) {
    ensureReaderClosed(r.resp);
    return r.err;
  }
  T report{};
  base::Error err = decodeBody(r.resp, report);
  ensureReaderClosed(r.resp);
  if (err) return base::Errorf("%s: %v", what, err);
  return report;
}

// The record decoded from the whole body, and the body itself (kept also when decoding fails).
// The answer is released.
template <typename T>
base::Partial<RecordWithRaw<T>> decodeWithRaw(RequestResult r) {
  if (r.err) return {{}, sendAndRelease(std::move(r))};
  auto body = httpclient::ReadAll(*r.resp->Body);
  ensureReaderClosed(r.resp);
  if (!body.ok()) return {{}, body.error()};
  RecordWithRaw<T> out;
  base::Error err = base::json::Unmarshal(*body, out.record);
  out.raw = std::move(*body);
  return {std::move(out), err};
}

// Headers carrying the encoded registry credentials, also when they are empty.
Headers authHeaders(const std::string& auth);

// Sends with `auth`; after an "unauthorized" answer asks privilegeFunc (when there is one) once
// for fresh credentials and sends once more. The last attempt decides; its error is returned
// with its answer, and privilegeFunc's own error unchanged.
RequestResult withCredentialRetry(const base::Context& ctx, const std::string& auth,
                                  const api::types::registry::RequestAuthConfig& privilegeFunc,
                                  const std::function<RequestResult(const std::string& auth)>& send);

}  // namespace norvak::engineclient::client
