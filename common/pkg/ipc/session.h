// Server sessions: one per request (and one per interceptor call). A session reads the
// caller's identity headers, answers with the server's, records the outcome with its HTTP
// status, writes the uniform error body {"message": ...} and the S<-C / S->C log lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/describe.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/time.h"
#include "common/pkg/ipc/transport.h"
#include "common/pkg/ipc/http_server.h"

namespace norvak::ipc {

// A call's session id and its counter of nested calls.
class SessionID {
 public:
  SessionID(std::string id, int64_t sub_id) : id_(std::move(id)), sub_id_(sub_id) {}
  const std::string& id() const { return id_; }
  // Adds one to the counter and returns "id-counter".
  std::string Next();

 private:
  std::string id_;
  std::atomic<int64_t> sub_id_;
};

// The error form of a recorded outcome: the error, its HTTP status and the stack where it
// was recorded.
class IPCError : public base::ErrorImpl {
 public:
  IPCError(base::Error err, int code, std::string stacktrace)
      : err_(std::move(err)), code_(code), stacktrace_(std::move(stacktrace)) {}
  std::string Message() const override { return err_.Message(); }
  base::Error Unwrap() const override { return err_; }
  int Code() const { return code_; }
  const std::string& StackTrace() const { return stacktrace_; }

 private:
  base::Error err_;
  int code_;
  std::string stacktrace_;
};

// An IPCError of `code` and `err` (which must not be empty), with the stack of this call.
base::Error Error(int code, base::Error err);

// The key under which a server session's RequestContext carries its
// std::shared_ptr<SessionID>; the client numbers calls made with that context below it.
const void* SessionContextKey();

// The error body of every failed answer.
struct HttpMessageBody {
  std::string Message;
};
BOOST_DESCRIBE_STRUCT(HttpMessageBody, (), (Message))
NORVAK_TAGS(HttpMessageBody, {"Message", R"(json:"message")"})

struct Common;

// What handlers and interceptors receive. Every recording operation returns the session's
// recorded error; a recorded error status never changes afterwards.
class Session {
 public:
  Session(bool skip_logs, bool skip_payload, std::string method, std::string path, HTTPContext& ctx,
          const Common& server);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The framework's request object, for interceptors that inspect the request.
  HTTPContext& Context() { return ctx_; }
  // The request's context carrying this session's id, so that calls made while serving it
  // are numbered below it.
  base::Context RequestContext();
  // The context (a span's) that RequestContext derives from instead of the request's own.
  void SetTraceContext(base::Context ctx) { trace_ctx_ = std::move(ctx); }
  base::Error ContextError() { return RequestContext().Err(); }
  bool ContextCancelled() { return static_cast<bool>(ContextError()); }

  std::string Param(std::string_view name) const { return ctx_.Param(name); }
  std::string QueryParam(std::string_view name) const { return ctx_.QueryParam(name); }
  std::map<std::string, std::vector<std::string>> QueryParams() const { return ctx_.QueryParams(); }

  // Fills the value from the path parameters (fields tagged `param:"name"`), the query
  // parameters of GET, DELETE and HEAD requests (`query:"name"`) and a JSON body.
  template <typename T>
  base::Error Bind(T& value);
  template <typename T>
  void BindIgnoringError(T& value) {
    Bind(value).IgnoreError();
  }

  base::Error OK();
  template <typename T>
  base::Error JsonResponse(const T& value) {
    auto data = base::json::Marshal(value);
    if (!data.ok()) return InternalError(data.error());
    base::Error result = JsonAnswer(*data);
    // The answer line is written after the handler has returned: it keeps the answer's JSON,
    // from which the redacted text is made, or else a copy of the value.
    if (!skip_logs_ && !skip_payload_) {
      if constexpr (!std::is_same_v<T, base::json::Any>) {
        if (!data->empty() && data->front() == '{') {
          payloadObject_ = *std::move(data);
          response_payload_ = nullptr;
          return result;
        }
      }
      payloadObject_.clear();
      response_payload_ = [copy = value] { return obfuscate::JsonString(copy); };
    }
    return result;
  }
  template <typename T>
  base::Error JsonResponseCheckForError(const T& value, base::Error err) {
    if (err) return Error(std::move(err));
    return JsonResponse(value);
  }
  base::Error String(std::string_view text);
  base::Error File(const std::string& path);
  base::Error Stream(const Reader& reader);

  base::Error BadRequest(base::Error err) { return Record(400, std::move(err)); }
  base::Error Forbidden(base::Error err) { return Record(403, std::move(err)); }
  base::Error NotFound(base::Error err) { return Record(404, std::move(err)); }
  base::Error RequestTimeout(base::Error err) { return Record(408, std::move(err)); }
  base::Error InternalError(base::Error err) { return Record(500, std::move(err)); }
  template <typename... A>
  base::Error BadRequestf(std::string_view format, const A&... args) {
    return BadRequest(base::Errorf(format, args...));
  }
  template <typename... A>
  base::Error Forbiddenf(std::string_view format, const A&... args) {
    return Forbidden(base::Errorf(format, args...));
  }
  template <typename... A>
  base::Error NotFoundf(std::string_view format, const A&... args) {
    return NotFound(base::Errorf(format, args...));
  }
  template <typename... A>
  base::Error RequestTimeoutf(std::string_view format, const A&... args) {
    return RequestTimeout(base::Errorf(format, args...));
  }
  template <typename... A>
  base::Error InternalErrorf(std::string_view format, const A&... args) {
    return InternalError(base::Errorf(format, args...));
  }

  // No error: OK. An HTTP status error (httpstatus::HTTPError): answered at once with its
  // status and its body as plain text, nothing recorded. An IPCError: returned unchanged.
  // Any other error: recorded as 500.
  base::Error Error(base::Error err);
  // Answers nothing; the answer line shows "aborted".
  base::Error Abort();

  // Used by the server's request layers: answers an error when needed, logs, and returns
  // the outcome (empty for a success).
  base::Error End(const base::Error& result);
  const std::string& ID() const { return id_; }
  const std::string& Caller() const { return caller_; }

 private:
  struct Binder {
    std::function<base::Error(std::string_view json)> unmarshal;
    std::function<base::Error(std::string_view tag_key, const std::map<std::string, std::vector<std::string>>&)>
        set_tagged;
    std::function<std::string()> log_text;
  };
  template <typename T>
  static base::Error SetTagged(T& value, std::string_view tag_key,
                               const std::map<std::string, std::vector<std::string>>& values);
  base::Error BindWith(const Binder& binder);
  base::Error JsonAnswer(std::string_view json);
  base::Error Record(int code, base::Error err);
  base::Error RecordOK();

  std::shared_ptr<SessionID> session_id_;
  std::string id_;
  bool skip_logs_;
  bool skip_payload_;
  std::string component_;
  std::string binary_;
  std::string caller_;
  std::string method_;
  std::string path_;
  base::Time started_;
  HTTPContext& ctx_;
  const Common& server_;
  // What the answer line shows: the redacted form of the answer's JSON object when one was
  // kept (most answers), else what response_payload_ makes, else "OK".
  std::string payloadObject_;
  std::function<std::string()> response_payload_;
  base::Error err_;
  std::optional<base::Context> trace_ctx_;
};

// ---- implementation of templates ----

namespace detail {
// Parses a path or query parameter into a field of that type (Go strconv syntax).
base::Error SetFromText(std::string& out, const std::string& text);
base::Error SetFromText(bool& out, const std::string& text);
base::Error SetFromText(int64_t& out, const std::string& text);
base::Error SetFromText(uint64_t& out, const std::string& text);
base::Error SetFromText(double& out, const std::string& text);
}  // namespace detail

template <typename T>
base::Error Session::SetTagged(T& value, std::string_view tag_key,
                               const std::map<std::string, std::vector<std::string>>& values) {
  base::Error result;
  if constexpr (base::IsDescribed<T>) {
    base::ForEachField(value, [&](std::string_view, const auto& tag, auto& field) {
      auto name = tag.Lookup(tag_key);
      if (!name || result) return;
      auto it = values.find(std::string(*name));
      if (it == values.end() || it->second.empty()) return;
      using F = std::remove_cvref_t<decltype(field)>;
      if constexpr (std::is_same_v<F, std::string> || std::is_same_v<F, bool> || std::is_same_v<F, double>) {
        result = detail::SetFromText(field, it->second.front());
      } else if constexpr (std::is_integral_v<F> && std::is_signed_v<F>) {
        int64_t v = 0;
        result = detail::SetFromText(v, it->second.front());
        if (!result) field = static_cast<F>(v);
      } else if constexpr (std::is_integral_v<F>) {
        uint64_t v = 0;
        result = detail::SetFromText(v, it->second.front());
        if (!result) field = static_cast<F>(v);
      } else if constexpr (std::is_same_v<F, std::vector<std::string>>) {
        field = it->second;
      }
    });
  }
  return result;
}

template <typename T>
base::Error Session::Bind(T& value) {
  Binder binder{
      [&value](std::string_view json) { return base::json::Unmarshal(json, value); },
      [&value](std::string_view tag_key, const std::map<std::string, std::vector<std::string>>& values) {
        return SetTagged(value, tag_key, values);
      },
      [&value] { return obfuscate::JsonString(value); },
  };
  return BindWith(binder);
}

}  // namespace norvak::ipc
