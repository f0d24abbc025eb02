// Small pieces shared by the container, system and checkpoint calls.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/partial.h"
#include "base/result.h"
#include "engineclient/client/client.h"

namespace norvak::engineclient::client {

// "/containers/<id><suffix>".
std::string containerPath(std::string_view id, std::string_view suffix = {});

// The body as a decoder source (a decoder wants a count of 0 at the end).
base::json::Decoder::Source bodySource(const httpclient::Body& body);

// Decodes one JSON value of the answer's body into out; what was decoded before a failure stays.
template <typename T>
base::Error decodeBody(const httpclient::ResponsePtr& resp, T& out) {
  base::json::Decoder decoder(bodySource(resp->Body));
  return decoder.Decode(out);
}

// Capability names as the engine wants them: upper case, "CAP_" in front (except ALL), duplicates
// dropped, sorted; an empty list becomes an absent one.
std::optional<api::types::strslice::StrSlice> normalizeCapabilities(
    const std::optional<api::types::strslice::StrSlice>& caps);

// The record of the path-stat header (base64 of its JSON; a missing header reads as empty) and
// the decoding error, with what was decoded before it.
base::Partial<api::types::container::PathStat> getContainerPathStatFromHeader(
    const httpclient::Header& header);

// Sends one request whose answer carries nothing the caller wants, and releases the answer.
base::Error sendAndRelease(RequestResult answer);

// Decodes the answer of a request into a fresh record; the answer is released.
template <typename T>
base::Partial<T> decodeAnswer(RequestResult r) {
  T out{};
  if (!r.err) r.err = decodeBody(r.resp, out);
  ensureReaderClosed(r.resp);
  return {std::move(out), r.err};
}

// decodeAnswer for a call whose record means nothing when it failed.
template <typename T>
base::Result<T> decodeResult(RequestResult r) {
  auto [out, err] = decodeAnswer<T>(std::move(r));
  if (err) return err;
  return std::move(out);
}

}  // namespace norvak::engineclient::client
