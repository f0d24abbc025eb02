/*
 * Turns a prompt from Git or its SSH client into a typed question, sends it as JSON in an HTTP
 * POST over a local pipe, and checks that the answer is of the matching kind. A caller runs
 * parseArgs, then Classify, then the Request function for the question found; those four functions
 * share makeRequest, which dials, sends and decodes. DecodeAnswer puts a body already in hand
 * through the same decode step, without a pipe. Failures come back as Result errors, and no state
 * is kept between calls.
 */
#include "common/cmd/credbeacon/askpass/askpass.h"

#include <unistd.h>

#include <algorithm>
#include <memory>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "common/pkg/httpclient/httpclient.h"
#include "platform/pipe.h"

namespace norvak::credbeacon::askpass {
namespace {

// Dials the pipe and refuses a server that is not the user's own: the request carries the key.
httpclient::DialContextFunc pipeDialer(const std::string& pipe) {
  return [pipe](const base::Context& ctx, const std::string&, const std::string&)
             -> base::Result<std::unique_ptr<netconn::Conn>> {
    auto deadline = ctx.Deadline();
    // A deadline of the caller's bounds the dial as it stands; without one the dial gets two
    // seconds. The context serves the dial alone, so it is cancelled before the connection is
    // used.
    auto [dialCtx, cancel] = deadline ? base::WithDeadline(ctx, *deadline) : base::WithTimeout(ctx, std::chrono::seconds(2));
    auto conn = platform::DialPipe(dialCtx, pipe);
    cancel();
    if (!conn.ok()) return conn.error();
    // The transport can write only once it is handed a connection, so returning an error from here
    // on keeps the key from being sent.
    auto uid = platform::PeerUID((*conn)->Fd());
    if (!uid.ok()) return base::Wrap(uid.error(), "checking the askpass pipe's server");
    if (*uid != ::geteuid()) {
      return base::Errorf("the askpass pipe %s is served by user %d, not by this user", pipe, static_cast<int>(*uid));
    }
    return std::unique_ptr<netconn::Conn>(std::move(*conn));
  };
}

// POSTs the envelope and reads back the whole answer body, whatever its status.
base::Result<std::string> exchange(const base::Context& ctx, const httpclient::Client& client, const std::string& key,
                                   const std::string& request) {
  // The key may hold quotation marks, so it is encoded as a JSON string: k"ey becomes "k\"ey". The
  // request is JSON already and goes in unchanged; encoding it again would turn the object into a
  // string.
  auto keyJSON = base::json::Marshal(key);
  if (!keyJSON.ok()) return keyJSON.error();
  std::string body = R"({"key":)" + *keyJSON + R"(,"request":)" + request + "}";
  // The pipe's dialer ignores the network and address it is given, so the host in this URL does
  // not decide where the request goes.
  auto req = httpclient::NewRequestWithContext(ctx, "POST", "http://nd", httpclient::StringBody(std::move(body)));
  if (!req.ok()) return req.error();
  (*req)->Header.Set("Content-Type", "application/json");
  auto resp = client.Do(*req);
  if (!resp.ok()) return resp.error();
  // The result is held rather than returned at once, so that the body is closed after a failed
  // read too.
  auto data = httpclient::ReadAll(*(*resp)->Body);
  (*resp)->Body->Close().IgnoreError();  // read whole; nothing is left to tell
  return data;
}

template <typename Resp>
base::Result<Resp> decode(std::string_view body, std::string_view want) {
  Resp resp;
  // A field absent from the body keeps its default, so {} gets through here and fails below on its
  // empty Type.
  if (auto err = base::json::Unmarshal(body, resp)) return err;
  // The message names the type received, while wrapping the sentinel lets callers test for it with
  // base::Is.
  if (resp.Type != want) return base::WrapErrors(std::string(ErrUnexpectedResponse.Message()) + ": " + resp.Type, {ErrUnexpectedResponse});
  return resp;
}

template <typename Resp, typename Req>
base::Result<Resp> makeRequest(const base::Context& ctx, const std::string& pipe, const std::string& key,
                               const Req& request, std::string_view want) {
  auto transport = std::make_shared<httpclient::Transport>();
  transport->DialContext = pipeDialer(pipe);
  transport->DisableKeepAlives = true;
  httpclient::Client client;
  client.Transport = transport;
  auto encoded = base::json::Marshal(request);
  if (!encoded.ok()) return encoded.error();
  auto body = exchange(ctx, client, key, *encoded);
  if (!body.ok()) return body.error();
  return decode<Resp>(*body, want);
}

// A word without its leading quotation marks and its trailing quotation marks and colons.
std::string stripped(std::string_view w) {
  while (!w.empty() && (w.front() == '\'' || w.front() == '"')) w.remove_prefix(1);
  while (!w.empty() && (w.back() == '\'' || w.back() == '"' || w.back() == ':')) w.remove_suffix(1);
  return std::string(w);
}

}  // namespace

base::Result<std::string> RequestUsername(const base::Context& ctx, const std::string& host, const std::string& pipe,
                                          const std::string& key) {
  auto r = makeRequest<GitResponseUsername>(ctx, pipe, key, GitRequestUsername{.Host = host}, "response-username");
  if (!r.ok()) return r.error();
  return r->Username;
}

base::Result<std::string> RequestPassword(const base::Context& ctx, const std::string& host, const std::string& pipe,
                                          const std::string& key) {
  auto r = makeRequest<GitResponsePassword>(ctx, pipe, key, GitRequestPassword{.Host = host}, "response-password");
  if (!r.ok()) return r.error();
  return r->Password;
}

base::Result<std::string> RequestPassphrase(const base::Context& ctx, const std::string& file, const std::string& pipe,
                                            const std::string& key) {
  auto r = makeRequest<GitResponsePassphrase>(ctx, pipe, key, GitRequestPassphrase{.File = file},
                                              "response-passphrase");
  if (!r.ok()) return r.error();
  return r->Passphrase;
}

base::Result<bool> RequestAcceptHostKey(const base::Context& ctx, const std::string& host,
                                        const std::string& fingerprint, const std::string& pipe,
                                        const std::string& key) {
  auto r = makeRequest<GitResponseAcceptHostKey>(
      ctx, pipe, key, GitRequestAcceptHostKey{.Host = host, .Fingerprint = fingerprint}, "response-accept-host-key");
  if (!r.ok()) return r.error();
  return r->Accepted;
}

std::vector<std::string> parseArgs(const std::vector<std::string>& args) {
  // Drops the program name. The min keeps an empty args from stepping past its end.
  std::vector<std::string> rest(args.begin() + std::min<size_t>(1, args.size()), args.end());
  // Joining before splitting gives the same words whether the prompt came as one argument or as
  // several.
  return base::Fields(base::Join(rest, " "));
}

Prompt Classify(const std::vector<std::string>& words) {
  const size_t n = words.size();
  if (n >= 3 && base::ToLower(words[0]) == "username") return {Question::Username, stripped(words[2]), ""};
  if (n >= 3 && base::ToLower(words[0]) == "password") return {Question::Password, stripped(words[2]), ""};
  // Unlike the two tests above, this one is case-sensitive. In "Enter passphrase for key '/k':"
  // the fifth word, index 4, is the key file.
  if (n >= 5 && words[1] == "passphrase") return {Question::Passphrase, stripped(words[4]), ""};
  if (n >= 14 && words[1] == "authenticity") return {Question::AcceptHostKey, stripped(words[4]), words[13]};
  return {};
}

base::Result<std::string> DecodeAnswer(Question question, std::string_view body) {
  switch (question) {
    case Question::Username: {
      auto r = decode<GitResponseUsername>(body, "response-username");
      if (!r.ok()) return r.error();
      return r->Username;
    }
    case Question::Password: {
      auto r = decode<GitResponsePassword>(body, "response-password");
      if (!r.ok()) return r.error();
      return r->Password;
    }
    case Question::Passphrase: {
      auto r = decode<GitResponsePassphrase>(body, "response-passphrase");
      if (!r.ok()) return r.error();
      return r->Passphrase;
    }
    case Question::AcceptHostKey: {
      auto r = decode<GitResponseAcceptHostKey>(body, "response-accept-host-key");
      if (!r.ok()) return r.error();
      // An answer of the right type without an accepted field counts as "no", since Accepted
      // starts out false.
      return std::string(r->Accepted ? "yes" : "no");
    }
    case Question::None:
      break;
  }
  return base::Error::New("invalid arguments");
}

}  // namespace norvak::credbeacon::askpass
