/*
 * Turns one JSON-RPC message into at most one reply, and serves that over a pair of descriptors,
 * one message a line. HandleMessage reads the envelope, answers a bad one, passes a notification
 * to its registered handler, and routes a request by method to a registry and its handler. One
 * mutex guards the registries and the current client, and it is released before a handler runs, so
 * a handler may call back into the server. Notifications take a second path: they are queued, and
 * Listen's writer task sends them under the same output lock as the replies.
 */
#include "askmate/mcp/server/server.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "askmate/mcp/lines.h"
#include "base/panic.h"
#include "base/regex.h"
#include "base/task.h"

namespace norvak::askmate::mcp::server {

namespace {

// Its address is the context key, so the value is irrelevant and no other object's address can
// collide with it. HandleMessage stores under it and ServerFromContext looks it up.
const char kServerKey = 0;

// What every message is first read as: the id stays its own JSON text, to be echoed as it came.
struct baseMessage {
  std::string JSONRPC;
  std::string Method;
  std::optional<base::json::RawMessage> ID;
};
BOOST_DESCRIBE_STRUCT(baseMessage, (), (JSONRPC, Method, ID))
NORVAK_TAGS(baseMessage, {"JSONRPC", R"(json:"jsonrpc")"}, {"Method", R"(json:"method")"}, {"ID", R"(json:"id")"})

struct pingRequest {
  std::string Method;
  // Typed although ping uses no parameters, so that "params":5 fails to decode and is answered as
  // an invalid request.
  std::optional<Map> Params;
};
BOOST_DESCRIBE_STRUCT(pingRequest, (), (Method, Params))
NORVAK_TAGS(pingRequest, {"Method", R"(json:"method")"}, {"Params", R"(json:"params")"})

struct initializeRequest {
  std::string Method;
  std::optional<InitializeParams> Params;
};
BOOST_DESCRIBE_STRUCT(initializeRequest, (), (Method, Params))
NORVAK_TAGS(initializeRequest, {"Method", R"(json:"method")"}, {"Params", R"(json:"params")"})

struct listRequest {
  std::string Method;
  std::optional<PaginatedParams> Params;
};
BOOST_DESCRIBE_STRUCT(listRequest, (), (Method, Params))
NORVAK_TAGS(listRequest, {"Method", R"(json:"method")"}, {"Params", R"(json:"params")"})

template <typename T>
std::string resultReply(const std::string& id, const T& result) {
  // Marshals in two steps: the result becomes text, and that text is then placed raw in the
  // envelope beside the id. If either step fails the caller still gets an error reply for the same
  // id, so a request does not go unanswered.
  auto text = base::json::Marshal(result);
  if (!text.ok()) return ErrorReply(id, INTERNAL_ERROR, text.error().Message());
  JSONRPCResponse r;
  r.ID.bytes = id;
  r.Result.bytes = *text;
  auto reply = base::json::Marshal(r);
  return reply.ok() ? *reply : ErrorReply(id, INTERNAL_ERROR, reply.error().Message());
}

// Unmarshal returns an error that tests true on failure, hence the negation. The detail is
// dropped, because callers answer with fixed texts.
template <typename T>
bool decodes(std::string_view message, T& out) {
  return !base::json::Unmarshal(message, out);
}

// The template's text matched literally but for each "{name}", which stands for one or more
// characters other than "/"; the whole URI must match.
bool matchesTemplate(const std::string& uri, const std::string& tmpl) {
  // Matches braces in their escaped form, since it runs on text that QuoteMeta has already been
  // through. The lazy ".*?" ends each group at its nearest closing brace, so "{a}-{b}" gives two
  // groups, not one.
  static const base::Regexp group = base::Regexp::MustCompile(R"(\\\{.*?\\\})");
  const std::string pattern = "^" + group.ReplaceAllLiteralString(base::QuoteMeta(tmpl), "([^/]+)") + "$";
  auto re = base::Regexp::Compile(pattern);
  // A template whose pattern does not compile matches nothing; it raises no error.
  return re.ok() && re->MatchString(uri);
}

void stderrLogger(const std::string& line) {
  const std::time_t now = std::time(nullptr);
  // Filled by localtime_r rather than taken from localtime's shared buffer, because Listen's loop
  // and its writer task can both log.
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, line.c_str());
}

}  // namespace

// Builds the envelope around the id's raw JSON text, so a string id must arrive with its quotes.
// An empty id is written as null, since empty text would not be JSON.
std::string ErrorReply(const std::string& id, int code, const std::string& message) {
  JSONRPCError e;
  e.ID.bytes = id.empty() ? "null" : id;
  e.Error.Code = code;
  e.Error.Message = message;
  auto text = base::json::Marshal(e);
  // Only an id that is not JSON could fail, and ids come from decoded messages.
  return text.ok() ? *text : R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"internal error"}})";
}

// Gives null for a context that does not descend from the one HandleMessage makes. The cast must
// name exactly the stored type, MCPServer*, or any_cast throws.
MCPServer* ServerFromContext(const base::Context& ctx) {
  const std::any* v = ctx.Value(&kServerKey);
  return v == nullptr ? nullptr : std::any_cast<MCPServer*>(*v);
}

// The returned function runs inside the constructor. It is the presence of the optional that turns
// resources on for AddResource and HandleMessage, so passing false for both flags still enables
// them.
ServerOption WithResourceCapabilities(bool subscribe, bool listChanged) {
  return [=](MCPServer& s) { s.resourcesCap_ = ResourcesCapability{subscribe, listChanged}; };
}

ServerOption WithPromptCapabilities(bool listChanged) {
  return [=](MCPServer& s) { s.promptsCap_ = ListChanged{listChanged}; };
}

ServerOption WithLogging() {
  return [](MCPServer& s) { s.logging_ = true; };
}

// The queue holds 100 notifications; while it is full, further ones are refused and not waited
// for.
MCPServer::MCPServer(std::string name, std::string version, const std::vector<ServerOption>& options)
    : name_(std::move(name)),
      version_(std::move(version)),
      notifications_(std::make_unique<base::Channel<ServerNotification>>(100)) {
  // Run in the order given once the members are set up, so a later option overrides an earlier one
  // of the same kind.
  for (const auto& o : options) o(*this);
}

// A second tool of the same name replaces the first. Both maps change under one lock, so no reader
// sees a tool listed without its handler.
void MCPServer::AddTool(const Tool& tool, ToolHandlerFunc handler) {
  {
    std::lock_guard lock(mu_);
    tools_[tool.Name] = tool;
    toolHandlers_[tool.Name] = std::move(handler);
  }
  // Outside the lock on purpose: SendNotificationToClient takes mu_ itself, and locking a
  // std::mutex twice on one thread is undefined and usually hangs. Before initialize nothing is
  // announced.
  if (initialized_) {
    SendNotificationToClient("notifications/tools/list_changed", {}).IgnoreError();  // a full queue drops it
  }
}

void MCPServer::AddResource(const Resource& resource, ResourceHandlerFunc handler) {
  if (!resourcesCap_) base::ThrowPanic("Resource capabilities not enabled");
  std::lock_guard lock(mu_);
  resources_[resource.URI] = {resource, std::move(handler)};
}

// The template text is the key, so adding it again replaces the handler, and its sort order
// decides which template is tried first on a read.
void MCPServer::AddResourceTemplate(const ResourceTemplate& tmpl, ResourceHandlerFunc handler) {
  if (!resourcesCap_) base::ThrowPanic("Resource capabilities not enabled");
  std::lock_guard lock(mu_);
  resourceTemplates_[tmpl.URITemplate] = {tmpl, std::move(handler)};
}

void MCPServer::AddPrompt(const Prompt& prompt, PromptHandlerFunc handler) {
  if (!promptsCap_) base::ThrowPanic("Prompt capabilities not enabled");
  std::lock_guard lock(mu_);
  prompts_[prompt.Name] = prompt;
  promptHandlers_[prompt.Name] = std::move(handler);
}

// One handler per method: a later call replaces the earlier one.
void MCPServer::AddNotificationHandler(const std::string& method, NotificationHandlerFunc handler) {
  std::lock_guard lock(mu_);
  notificationHandlers_[method] = std::move(handler);
}

base::Error MCPServer::SendNotificationToClient(const std::string& method, const Map& params) {
  if (!notifications_) return base::Error::New("notification channel not initialized");
  ServerNotification n;
  {
    std::lock_guard lock(mu_);
    // The address is copied when the notification is queued, so a later WithContext does not
    // redirect it. Before the first WithContext the client ID is empty, and Listen skips such
    // entries.
    n.Context = currentClient_;
  }
  n.Notification.Method = method;
  n.Notification.Params.AdditionalFields = params;
  if (!notifications_->TrySend(std::move(n))) return base::Error::New("notification channel full or blocked");
  return {};
}

// Records the client in the server and hands the context back unchanged. One client is current at
// a time, so this addresses every notification queued from here on.
base::Context MCPServer::WithContext(const base::Context& ctx, const std::string& clientID,
                                     const std::string& sessionID) {
  std::lock_guard lock(mu_);
  currentClient_ = {clientID, sessionID};
  return ctx;
}

std::string MCPServer::initializeResult(const std::string& id) {
  // From now on AddTool announces new tools.
  initialized_ = true;
  InitializeResult r;
  // The same version is sent whatever the client asked for: a request for "2099-01-01" is still
  // answered with LATEST_PROTOCOL_VERSION.
  r.ProtocolVersion = LATEST_PROTOCOL_VERSION;
  r.ServerInfo = {name_, version_};
  r.Capabilities.Prompts = ListChanged{true};
  r.Capabilities.Resources = ResourcesCapability{false, true};
  r.Capabilities.Tools = ListChanged{true};
  if (logging_) r.Capabilities.Logging = Empty{};
  return resultReply(id, r);
}

std::optional<std::string> MCPServer::HandleMessage(const base::Context& parent, std::string_view message) {
  const base::Context ctx = base::WithValue(parent, &kServerKey, this);
  baseMessage base;
  // Catches valid JSON of the wrong shape as well, such as "[1]". The id could not be read, so the
  // reply carries null.
  if (!decodes(message, base)) return ErrorReply("null", PARSE_ERROR, "Failed to parse message");
  // A missing id and an explicit null both mean a notification, so even a ping with "id":null gets
  // no reply. An id of 0 is a real id.
  const bool hasID = base.ID && !base.ID->bytes.empty() && base.ID->bytes != "null";
  const std::string id = hasID ? base.ID->bytes : "null";
  // Checked before notifications are split off, so one with a wrong version does get an error
  // reply, with a null id.
  if (base.JSONRPC != JSONRPC_VERSION) return ErrorReply(id, INVALID_REQUEST, "Invalid JSON-RPC version");

  if (!hasID) {
    JSONRPCNotification n;
    if (!decodes(message, n)) return ErrorReply("null", PARSE_ERROR, "Failed to parse notification");
    NotificationHandlerFunc h;
    {
      std::lock_guard lock(mu_);
      auto it = notificationHandlers_.find(n.Method);
      if (it != notificationHandlers_.end()) h = it->second;
    }
    // Called on a copy after the lock is gone, so the handler may register things or queue
    // notifications. A method without a handler is ignored.
    if (h) h(ctx, n);
    return std::nullopt;
  }

  const std::string& m = base.Method;
  auto invalid = [&](const char* text) { return ErrorReply(id, INVALID_REQUEST, text); };
  if (m == "ping") {
    pingRequest r;
    if (!decodes(message, r)) return invalid("Invalid ping request");
    return resultReply(id, EmptyResult{});
  }
  if (m == "initialize") {
    initializeRequest r;
    if (!decodes(message, r)) return invalid("Invalid initialize request");
    return initializeResult(id);
  }
  if (m == "tools/list" || m == "tools/call") {
    // Read in a scope of its own because handleToolCall locks mu_ again. Tools have no capability
    // switch: having at least one registered is what makes the methods exist.
    bool any;
    {
      std::lock_guard lock(mu_);
      any = !tools_.empty();
    }
    if (!any) return ErrorReply(id, METHOD_NOT_FOUND, "Tools not supported");
    if (m == "tools/call") {
      CallToolRequest r;
      if (!decodes(message, r)) return invalid("Invalid call tool request");
      return handleToolCall(ctx, id, r);
    }
    listRequest r;
    if (!decodes(message, r)) return invalid("Invalid list tools request");
    ListToolsResult out;
    std::lock_guard lock(mu_);
    // The map is sorted, so tools are listed by name and not in the order they were added.
    for (const auto& [name, tool] : tools_) out.Tools.push_back(tool);
    return resultReply(id, out);
  }
  if (m == "prompts/list" || m == "prompts/get") {
    // Decided by the capability and not by the registry: with prompts enabled but none added, the
    // list is an empty success, where tools would give an error.
    if (!promptsCap_) return ErrorReply(id, METHOD_NOT_FOUND, "Prompts not supported");
    if (m == "prompts/get") {
      GetPromptRequest r;
      if (!decodes(message, r)) return invalid("Invalid get prompt request");
      return handleGetPrompt(ctx, id, r);
    }
    listRequest r;
    if (!decodes(message, r)) return invalid("Invalid list prompts request");
    ListPromptsResult out;
    std::lock_guard lock(mu_);
    for (const auto& [name, p] : prompts_) out.Prompts.push_back(p);
    return resultReply(id, out);
  }
  if (m == "resources/list" || m == "resources/read" || m == "resources/templates/list") {
    if (!resourcesCap_) return ErrorReply(id, METHOD_NOT_FOUND, "Resources not supported");
    if (m == "resources/read") {
      ReadResourceRequest r;
      if (!decodes(message, r)) return invalid("Invalid read resource request");
      return handleReadResource(ctx, id, r);
    }
    listRequest r;
    if (m == "resources/list") {
      if (!decodes(message, r)) return invalid("Invalid list resources request");
      ListResourcesResult out;
      std::lock_guard lock(mu_);
      for (const auto& [uri, e] : resources_) out.Resources.push_back(e.resource);
      return resultReply(id, out);
    }
    if (!decodes(message, r)) return invalid("Invalid list resource templates request");
    ListResourceTemplatesResult out;
    std::lock_guard lock(mu_);
    for (const auto& [uri, e] : resourceTemplates_) out.ResourceTemplates.push_back(e.tmpl);
    return resultReply(id, out);
  }
  return ErrorReply(id, METHOD_NOT_FOUND, "Method " + m + " not found");
}

// An unknown name is the caller's mistake and gives INVALID_PARAMS; an error returned by the
// handler gives INTERNAL_ERROR with the handler's own message. A tool registered with an empty
// function counts as not found.
std::string MCPServer::handleToolCall(const base::Context& ctx, const std::string& id, const CallToolRequest& req) {
  ToolHandlerFunc h;
  {
    std::lock_guard lock(mu_);
    auto it = toolHandlers_.find(req.Params.Name);
    if (it != toolHandlers_.end()) h = it->second;
  }
  if (!h) return ErrorReply(id, INVALID_PARAMS, "Tool not found: " + req.Params.Name);
  auto result = h(ctx, req);
  if (!result.ok()) return ErrorReply(id, INTERNAL_ERROR, result.error().Message());
  return resultReply(id, *result);
}

std::string MCPServer::handleGetPrompt(const base::Context& ctx, const std::string& id, const GetPromptRequest& req) {
  PromptHandlerFunc h;
  {
    std::lock_guard lock(mu_);
    auto it = promptHandlers_.find(req.Params.Name);
    if (it != promptHandlers_.end()) h = it->second;
  }
  if (!h) return ErrorReply(id, INVALID_PARAMS, "Prompt not found: " + req.Params.Name);
  auto result = h(ctx, req);
  if (!result.ok()) return ErrorReply(id, INTERNAL_ERROR, result.error().Message());
  return resultReply(id, *result);
}

std::string MCPServer::handleReadResource(const base::Context& ctx, const std::string& id,
                                          const ReadResourceRequest& req) {
  ResourceHandlerFunc h;
  {
    std::lock_guard lock(mu_);
    auto it = resources_.find(req.Params.URI);
    if (it != resources_.end()) {
      h = it->second.handler;
    } else {
      for (const auto& [tmpl, e] : resourceTemplates_) {
        if (matchesTemplate(req.Params.URI, tmpl)) {
          h = e.handler;
          break;
        }
      }
    }
  }
  if (!h) return ErrorReply(id, INVALID_PARAMS, "No handler found for resource URI: " + req.Params.URI);
  auto contents = h(ctx, req);
  if (!contents.ok()) return ErrorReply(id, INTERNAL_ERROR, contents.error().Message());
  ReadResourceResult r;
  r.Contents = std::move(*contents);
  return resultReply(id, r);
}

// Keeps a reference, so the MCPServer must outlive this object.
StdioServer::StdioServer(MCPServer& server) : server_(server), errLogger_(stderrLogger) {}

base::Result<std::unique_ptr<StdioServer>> NewStdioServer(MCPServer& server) {
  // Held by pointer because its mutex makes a StdioServer neither copyable nor movable.
  return std::make_unique<StdioServer>(server);
}

// The lock covers the whole line, not each write, so a notification from the writer task cannot
// land in the middle of a reply.
base::Error StdioServer::writeResponse(const std::string& json) {
  std::string line = json + "\n";
  std::lock_guard lock(writeMu_);
  std::string_view rest(line);
  while (!rest.empty()) {
    const ssize_t n = ::write(out_, rest.data(), rest.size());
    if (n < 0) {
      // A signal came before anything was written, so the same bytes are tried again. A short
      // write is handled below: after 10 of 25 bytes, the next round sends the other 15.
      if (errno == EINTR) continue;
      return base::Errno(errno).Wrap("write");
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Text that is not JSON is answered here, while valid JSON of the wrong shape is left to
// HandleMessage. An error is returned just for failed output; a bad message is answered and counts
// as handled.
base::Error StdioServer::processMessage(const base::Context& ctx, std::string_view line) {
  if (!base::json::Valid(line)) return writeResponse(ErrorReply("null", PARSE_ERROR, "Parse error"));
  auto reply = server_.HandleMessage(ctx, line);
  if (!reply) return {};
  if (auto err = writeResponse(*reply)) return err.Wrap("failed to write response");
  return {};
}

base::Error StdioServer::Listen(const base::Context& parent, int in, int out) {
  // Set before the writer task starts, since that task writes to it through writeResponse.
  out_ = out;
  const base::Context ctx = server_.WithContext(parent, "stdio", "stdio");
  // A context of its own lets the writer be stopped when the input ends while the caller's context
  // is still live.
  auto [writerCtx, stopWriter] = base::WithCancel(ctx);
  base::Task writer("mcp notifications", [this, writerCtx = writerCtx] {
    while (auto n = server_.Notifications().Recv(writerCtx)) {
      // Entries for another client, or queued before one was set, are taken off the queue and
      // dropped.
      if (n->Context.ClientID != "stdio") continue;
      auto text = base::json::Marshal(n->Notification);
      if (!text.ok()) continue;
      if (auto err = writeResponse(*text)) errLogger_("Error writing notification: " + err.Message());
    }
  });
  LineReader lines(in, kMaxLine);
  base::Error result;
  while (!ctx.IsDone()) {
    // Passing the context's descriptor lets a cancellation interrupt the wait for input; that
    // comes back as ErrStopped.
    auto line = lines.ReadLine(ctx.DoneFd());
    if (!line.ok()) {
      if (line.error() == ErrStopped()) {
        result = ctx.Err();
        break;
      }
      // The end of input is the normal finish, so result stays empty and Listen succeeds.
      if (line.error() == base::ErrEOF) break;
      if (line.error() == ErrLineTooLong()) {
        // Nothing of it can be read: answered as a line that is not JSON, and the next one is served.
        if (auto err = writeResponse(ErrorReply("null", PARSE_ERROR, "Parse error"))) {
          errLogger_("Error handling message: " + err.Message());
          result = err;
          break;
        }
        continue;
      }
      errLogger_("Error reading input: " + line.error().Message());
      result = line.error();
      break;
    }
    if (auto err = processMessage(ctx, *line)) {
      errLogger_("Error handling message: " + err.Message());
      result = err;
      break;
    }
  }
  // Covers a context that ended while a message was being handled, when the loop leaves through
  // its condition. An error already found is kept.
  if (ctx.IsDone() && !result) result = ctx.Err();
  // Must come before Join, or the writer could wait on an empty queue forever. Once it has joined,
  // this thread alone takes from the queue, so the rest goes out in order.
  stopWriter();
  writer.Join();
  // What the handled messages queued last still reaches the client.
  while (auto n = server_.Notifications().TryRecv()) {
    if (n->Context.ClientID != "stdio") continue;
    auto text = base::json::Marshal(n->Notification);
    if (text.ok() && writeResponse(*text)) break;  // the output is gone: nothing more can be written
  }
  return result;
}

}  // namespace norvak::askmate::mcp::server
