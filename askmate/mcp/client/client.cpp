/*
 * Turns calls made on any thread into JSON-RPC lines for a child process and matches the answers
 * back by id. A call puts a one-slot channel in responses_ under its id, writes its line and
 * blocks on that channel. The reader task decodes incoming lines and fills the channel with the
 * same id, while messages without an id go to the notification handlers. Initialize has to succeed
 * before other requests are let through, and Close stops the reader before it closes the child's
 * input.
 */
#include "askmate/mcp/client/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "askmate/mcp/lines.h"
#include "base/format.h"

namespace norvak::askmate::mcp::client {

namespace {

// An error already in raw passes through unwrapped, so callers see the server's own message; just
// a decoding failure gets the prefix.
template <typename T>
base::Result<T> decodeResult(const base::Result<std::string>& raw) {
  if (!raw.ok()) return raw.error();
  T out;
  if (auto err = base::json::Unmarshal(*raw, out)) return err.Wrap("failed to unmarshal response");
  return out;
}

template <typename P>
base::Result<std::string> params(const P& p) {
  return base::json::Marshal(p);
}

}  // namespace

// Unmarshal yields an error that tests true on failure, hence the negation.
bool DecodeReadMessage(std::string_view line, ReadMessage& out) {
  return !base::json::Unmarshal(line, out);
}

base::Result<std::unique_ptr<StdioMCPClient>> NewStdioMCPClient(const std::string& command,
                                                               const std::vector<std::string>& env,
                                                               const std::vector<std::string>& args) {
  std::unique_ptr<StdioMCPClient> c(new StdioMCPClient());
  c->cmd_ = std::make_unique<base::Command>(command, args);
  std::vector<std::string> all;
  for (char** e = environ; *e != nullptr; e++) all.emplace_back(*e);
  all.insert(all.end(), env.begin(), env.end());
  c->cmd_->Env = std::move(all);
  c->cmd_->Stderr = base::Stdio::Null();
  auto in = c->cmd_->StdinPipe();
  if (!in.ok()) return in.error().Wrap("failed to create stdin pipe");
  auto out = c->cmd_->StdoutPipe();
  if (!out.ok()) return out.error().Wrap("failed to create stdout pipe");
  c->stdin_ = *in;
  c->stdout_ = *out;
  // Without O_CLOEXEC the child would inherit a copy of the write end, and closing ours in Close
  // would no longer wake the reader.
  if (::pipe2(c->doneFds_, O_CLOEXEC) != 0) return base::Errno(errno).Wrap("failed to create stdout pipe");
  if (auto err = c->cmd_->Start()) return err.Wrap("failed to start command");
  // The task runs from here on; the first line it reads waits for the server's answer.
  c->reader_ = base::Task("mcp client reader", [raw = c.get()] { raw->readResponses(); });
  return c;
}

StdioMCPClient::~StdioMCPClient() {
  if (!closed_) Close().IgnoreError();  // a client dropped unclosed still ends its child
  // After Close only the read end is left, because the write end was set to -1. It has to stay
  // open until the reader is joined, since every ReadLine is given it.
  for (int fd : doneFds_) {
    if (fd >= 0) ::close(fd);
  }
}

// Each way out of the loop goes through failPending, so no caller is left waiting on a reader that
// has gone.
void StdioMCPClient::readResponses() {
  LineReader lines(stdout_->fd(), kMaxLine);
  while (true) {
    auto line = lines.ReadLine(doneFds_[0]);
    if (!line.ok()) {
      if (line.error() == ErrLineTooLong()) continue;  // no id can be read from it
      if (line.error() == ErrStopped()) return failPending("client closed");
      // End of output is an ordinary ending and prints nothing; other read errors are printed, but
      // waiting callers get the same reason for both.
      if (line.error() != base::ErrEOF) {
        std::printf("Error reading response: %s\n", line.error().Message().c_str());
        std::fflush(stdout);
      }
      return failPending("server closed its output");
    }
    handleLine(*line);
  }
}

// A message with an id is taken as an answer and never reaches the handlers: id 7 goes to the
// channel stored under 7, or is dropped if that caller has given up. One without an id is decoded
// again as a notification.
void StdioMCPClient::handleLine(std::string_view line) {
  ReadMessage msg;
  if (!DecodeReadMessage(line, msg)) return;
  if (msg.ID) {
    // The shared pointer is copied out so the channel outlives the lock, even if the caller drops
    // its map entry before the send.
    std::shared_ptr<base::Channel<RPCResponse>> ch;
    {
      std::shared_lock lock(mu_);
      auto it = responses_.find(*msg.ID);
      if (it != responses_.end()) ch = it->second;
    }
    if (!ch) return;
    RPCResponse r;
    if (msg.Error) {
      r.Error = msg.Error->Message;
    } else {
      // An answer with no result becomes the JSON text null, so Response is set whenever Error is
      // not; sendRequest relies on that.
      r.Response = msg.Result.bytes.empty() ? std::string("null") : msg.Result.bytes;
    }
    ch->TrySend(std::move(r));  // one slot, one answer: never full
    // After a successful receive sendRequest leaves its entry in place, so it is removed here.
    // Erasing an id that is already gone does nothing.
    std::unique_lock lock(mu_);
    responses_.erase(*msg.ID);
    return;
  }
  JSONRPCNotification n;
  if (base::json::Unmarshal(line, n)) return;
  // Handlers run on the reader task with this lock held. One that calls OnNotification would wait
  // on its own lock, and one that sends a request would block the task that must deliver the
  // answer.
  std::shared_lock lock(notifyMu_);
  for (const auto& h : notifications_) h(n);
}

// Setting ended_ and emptying the map under one lock leaves no gap: a request registers earlier
// and is failed here, or comes later and sees ended_.
void StdioMCPClient::failPending(const std::string& why) {
  std::unique_lock lock(mu_);
  ended_ = why;
  for (auto& [id, ch] : responses_) ch->TrySend(RPCResponse{why, std::nullopt});
  responses_.clear();
}

// Callers append the newline themselves, so a message and its end go out in one Write.
base::Error StdioMCPClient::writeLine(const std::string& line) {
  std::lock_guard lock(writeMu_);
  return stdin_->Write(line);
}

base::Result<std::string> StdioMCPClient::sendRequest(const base::Context& ctx, const std::string& method,
                                                      const std::optional<std::string>& params) {
  if (!initialized_ && method != "initialize") return base::Error::New("client not initialized");
  // The counter is atomic and starts at 0, so the first request gets id 1 and concurrent callers
  // get different ids.
  const int64_t id = ++requestID_;
  auto ch = std::make_shared<base::Channel<RPCResponse>>(1);
  {
    // Registration comes before the write; otherwise a quick answer could find no channel and be
    // dropped.
    std::unique_lock lock(mu_);
    if (ended_) return base::Error::New(*ended_);
    responses_[id] = ch;
  }
  auto drop = [&] {
    std::unique_lock lock(mu_);
    responses_.erase(id);
  };
  JSONRPCRequest req;
  req.ID = id;
  req.Method = method;
  if (params) req.Params.bytes = *params;
  auto text = base::json::Marshal(req);
  if (!text.ok()) {
    drop();
    return text.error().Wrap("failed to marshal request");
  }
  if (auto err = writeLine(*text + "\n")) {
    drop();
    return err.Wrap("failed to write request");
  }
  auto r = ch->Recv(ctx);
  if (!r) {
    // The wait ended without an answer. With the entry gone, a late one is ignored.
    drop();
    return ctx.Err();
  }
  if (r->Error) return base::Error::New(*r->Error);
  return *r->Response;
}

base::Result<InitializeResult> StdioMCPClient::Initialize(const base::Context& ctx, const std::string& protocolVersion,
                                                          const ClientCapabilities& capabilities,
                                                          const Implementation& clientInfo) {
  InitializeParams p{protocolVersion, capabilities, clientInfo};
  auto encoded = params(p);
  if (!encoded.ok()) return encoded.error().Wrap("failed to marshal request");
  auto result = decodeResult<InitializeResult>(sendRequest(ctx, "initialize", *encoded));
  if (!result.ok()) return result.error();
  capabilities_ = result->Capabilities;
  // A notification carries no id and gets no answer, so it goes straight to writeLine with no
  // channel.
  JSONRPCNotification n;
  n.Method = "notifications/initialized";
  auto text = base::json::Marshal(n);
  if (!text.ok()) return text.error().Wrap("failed to marshal initialized notification");
  if (auto err = writeLine(*text + "\n")) return err.Wrap("failed to send initialized notification");
  // Set last, so a failed handshake at any step leaves other requests refused.
  initialized_ = true;
  return result;
}

base::Error StdioMCPClient::Close() {
  closed_ = true;
  // Closing the write end signals the reader through the read end; the -1 keeps the destructor
  // from closing the same descriptor again.
  if (doneFds_[1] >= 0) {
    ::close(doneFds_[1]);
    doneFds_[1] = -1;
  }
  // Once this returns, the reader has already failed the requests that were still waiting.
  reader_.Join();
  base::Error closeErr = stdin_->Close();
  if (closeErr) return closeErr.Wrap("failed to close stdin");
  return cmd_->Wait();
}

// Waits for handlers that are running; the new one sees later notifications only, after those
// registered before it.
void StdioMCPClient::OnNotification(NotificationHandler handler) {
  std::unique_lock lock(notifyMu_);
  notifications_.push_back(std::move(handler));
}

base::Error StdioMCPClient::Ping(const base::Context& ctx) {
  auto r = sendRequest(ctx, "ping", std::nullopt);
  return r.ok() ? base::Error() : r.error();
}

// Fetches the single page that cursor selects and does not loop; the other list methods work the
// same way.
base::Result<ListResourcesResult> StdioMCPClient::ListResources(const base::Context& ctx, const std::string& cursor) {
  return decodeResult<ListResourcesResult>(sendRequest(ctx, "resources/list", *params(PaginatedParams{cursor})));
}

base::Result<ListResourceTemplatesResult> StdioMCPClient::ListResourceTemplates(const base::Context& ctx,
                                                                                const std::string& cursor) {
  return decodeResult<ListResourceTemplatesResult>(
      sendRequest(ctx, "resources/templates/list", *params(PaginatedParams{cursor})));
}

// Parameters are encoded first, so a failure there returns before an id is used or anything is
// written.
base::Result<ReadResourceResult> StdioMCPClient::ReadResource(const base::Context& ctx,
                                                              const ReadResourceParams& p) {
  auto encoded = params(p);
  if (!encoded.ok()) return encoded.error().Wrap("failed to marshal request");
  return decodeResult<ReadResourceResult>(sendRequest(ctx, "resources/read", *encoded));
}

// Success means the server accepted the subscription; updates arrive later through the
// OnNotification handlers.
base::Error StdioMCPClient::Subscribe(const base::Context& ctx, const std::string& uri) {
  auto r = sendRequest(ctx, "resources/subscribe", *params(URIParams{uri}));
  return r.ok() ? base::Error() : r.error();
}

base::Error StdioMCPClient::Unsubscribe(const base::Context& ctx, const std::string& uri) {
  auto r = sendRequest(ctx, "resources/unsubscribe", *params(URIParams{uri}));
  return r.ok() ? base::Error() : r.error();
}

base::Result<ListPromptsResult> StdioMCPClient::ListPrompts(const base::Context& ctx, const std::string& cursor) {
  return decodeResult<ListPromptsResult>(sendRequest(ctx, "prompts/list", *params(PaginatedParams{cursor})));
}

base::Result<GetPromptResult> StdioMCPClient::GetPrompt(const base::Context& ctx, const GetPromptParams& p) {
  auto encoded = params(p);
  if (!encoded.ok()) return encoded.error().Wrap("failed to marshal request");
  return decodeResult<GetPromptResult>(sendRequest(ctx, "prompts/get", *encoded));
}

base::Result<ListToolsResult> StdioMCPClient::ListTools(const base::Context& ctx, const std::string& cursor) {
  return decodeResult<ListToolsResult>(sendRequest(ctx, "tools/list", *params(PaginatedParams{cursor})));
}

// An error means the exchange itself failed; a failure the tool reports inside its result comes
// back as an ordinary result.
base::Result<CallToolResult> StdioMCPClient::CallTool(const base::Context& ctx, const CallToolParams& p) {
  auto encoded = params(p);
  if (!encoded.ok()) return encoded.error().Wrap("failed to marshal request");
  return decodeResult<CallToolResult>(sendRequest(ctx, "tools/call", *encoded));
}

// The level is sent as given, with no check on this side.
base::Error StdioMCPClient::SetLevel(const base::Context& ctx, const std::string& level) {
  auto r = sendRequest(ctx, "logging/setLevel", *params(SetLevelParams{level}));
  return r.ok() ? base::Error() : r.error();
}

base::Result<CompleteResult> StdioMCPClient::Complete(const base::Context& ctx, const CompleteParams& p) {
  auto encoded = params(p);
  if (!encoded.ok()) return encoded.error().Wrap("failed to marshal request");
  return decodeResult<CompleteResult>(sendRequest(ctx, "completion/complete", *encoded));
}

}  // namespace norvak::askmate::mcp::client
