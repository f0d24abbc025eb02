#include "common/pkg/ipc/session.h"

#include <fstream>
#include <sstream>

#include "base/stack.h"
#include "base/strings.h"
#include "common/pkg/httpstatus/httpstatus.h"
#include "common/pkg/ipc/identity.h"

namespace norvak::ipc {

namespace {

const char kSessionKey = 0;

// Recorded for every success; its stack is never shown.
const base::Error& OKMarker() {
  static const base::Error ok = base::Error::New("OK");
  return ok;
}

// The frames of the recording code: the package's own leading frames are skipped, and the
// walk ends where the HTTP framework's frames begin.
std::string ExtractStack() {
  std::string out;
  bool kept = false;
  for (const auto& frame : base::CurrentStack(1)) {
    bool in_ipc = base::Contains(frame.File, "common/pkg/ipc/");
    if (!kept && in_ipc) continue;
    if (kept && (base::Contains(frame.File, "common/pkg/ipc/http_server") || base::Contains(frame.File, "boost/"))) {
      break;
    }
    kept = true;
    out += base::Sprintf("%s:%d %s()\n", frame.File, frame.Line, frame.Func);
  }
  return out;
}

std::string ContentTypeOf(const std::string& path) {
  static const std::map<std::string, std::string> kTypes = {
      {".json", "application/json"}, {".txt", "text/plain; charset=utf-8"}, {".html", "text/html; charset=utf-8"},
      {".log", "text/plain; charset=utf-8"}, {".png", "image/png"}, {".zip", "application/zip"},
  };
  auto dot = path.rfind('.');
  if (dot != std::string::npos) {
    if (auto it = kTypes.find(base::ToLower(path.substr(dot))); it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

}  // namespace

std::string SessionID::Next() { return base::Sprintf("%s-%d", id_, sub_id_.fetch_add(1) + 1); }

const void* SessionContextKey() { return &kSessionKey; }

base::Error Error(int code, base::Error err) {
  if (auto* existing = base::As<IPCError>(err); existing != nullptr && err.get() == existing) return err;
  std::string stack = err == OKMarker() ? "" : ExtractStack();
  return base::Error(std::make_shared<IPCError>(std::move(err), code, std::move(stack)));
}

Session::Session(bool skip_logs, bool skip_payload, std::string method, std::string path, HTTPContext& ctx,
                 const Common& server)
    : skip_logs_(skip_logs),
      skip_payload_(skip_payload),
      method_(std::move(method)),
      path_(std::move(path)),
      started_(base::Now()),
      ctx_(ctx),
      server_(server) {
  const Header& h = ctx.RequestHeader();
  caller_ = NameFromHeader(&h, "No HTTP Header", "Unknown Client");
  id_ = h.Get("Desktop-Session-Id");
  if (id_.empty()) id_ = GetID();
  session_id_ = std::make_shared<SessionID>(id_, 0);
  component_ = h.Get("Desktop-Component");
  binary_ = h.Get("Desktop-Binary");
  Header& out = ctx.ResponseHeader();
  out.Set("Desktop-Session-Id", id_);
  out.Set("Desktop-Component", server.component);
  out.Set("Desktop-Binary", Binary());
  out.Set("Desktop-Name", server.name);
  // Held for the answer line, which most requests write within microseconds: the two then cost
  // the log file one write.
  if (!skip_logs_) Log().InfoParts(started_, {"(", id_, ") ", server_.name, " S<-C ", caller_, " ", method_, " ", path_}, true);
}

base::Context Session::RequestContext() {
  return base::WithValue(trace_ctx_ ? *trace_ctx_ : ctx_.Context(), SessionContextKey(), session_id_);
}

base::Error Session::Record(int code, base::Error err) {
  if (err_) {
    auto* recorded = base::As<IPCError>(err_);
    if (recorded == nullptr || recorded->Code() < 200 || recorded->Code() > 299) return err_;
  }
  err_ = ipc::Error(code, std::move(err));
  return err_;
}

base::Error Session::OK() {
  if (!ctx_.Committed()) {
    if (auto err = ctx_.NoContent(200)) return InternalError(err);
  }
  return RecordOK();
}

base::Error Session::RecordOK() { return Record(200, OKMarker()); }

base::Error Session::JsonAnswer(std::string_view json) {
  if (auto err = ctx_.JSON(200, json)) return InternalError(err);
  return RecordOK();
}

base::Error Session::String(std::string_view text) {
  payloadObject_.clear();
  response_payload_ = [t = std::string(text)] { return obfuscate::JsonString(t); };
  if (auto err = ctx_.String(200, text)) return InternalError(err);
  return RecordOK();
}

base::Error Session::File(const std::string& path) {
  payloadObject_.clear();
  response_payload_ = [path] { return base::Sprintf("FILE %q", path); };
  auto result = RecordOK();
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error(std::make_shared<FrameworkError>(404));
  std::stringstream data;
  data << in.rdbuf();
  ctx_.Blob(200, ContentTypeOf(path), data.str()).IgnoreError();  // a peer that has gone hears nothing anyway
  return result;
}

base::Error Session::Stream(const Reader& reader) {
  auto result = RecordOK();
  if (auto err = ctx_.StartStream(200, "application/octet-stream")) return err;
  char buf[32 * 1024];
  for (;;) {
    auto n = reader(buf, sizeof(buf));
    if (!n.ok()) return base::Is(n.error(), base::ErrEOF) ? result : n.error();
    if (auto err = ctx_.WriteChunk(std::string_view(buf, *n))) return err;
  }
}

base::Error Session::Error(base::Error err) {
  if (!err) return OK();
  if (auto* http = base::As<httpstatus::HTTPError>(err)) return ctx_.String(http->Code, http->Data);
  if (base::As<IPCError>(err) != nullptr) return err;
  return InternalError(std::move(err));
}

base::Error Session::Abort() {
  payloadObject_.clear();
  response_payload_ = [] { return std::string("aborted"); };
  return {};
}

base::Error Session::BindWith(const Binder& binder) {
  auto fail = [&](const base::Error& err) {
    BadRequest(err).IgnoreError();  // the binding's error is the one returned
    return base::Errorf("(%s) %s S<-C %s binding: %w", id_, server_.name, caller_, err);
  };
  std::map<std::string, std::vector<std::string>> params;
  for (const auto& [k, v] : ctx_.Params()) params[k] = {v};
  if (auto err = binder.set_tagged("param", params)) return fail(err);
  const auto& method = ctx_.Method();
  if (method == "GET" || method == "DELETE" || method == "HEAD") {
    if (auto err = binder.set_tagged("query", ctx_.QueryParams())) return fail(err);
  }
  if (!ctx_.Body().empty()) {
    auto type = ctx_.RequestHeader().Get("Content-Type");
    if (!base::HasPrefix(type, "application/json")) return fail(base::Error::New("Unsupported Media Type"));
    if (auto err = binder.unmarshal(ctx_.Body())) return fail(err);
  }
  if (!skip_logs_ && !skip_payload_) {
    Log().InfoParts(base::Now(), {"(", id_, ") ", server_.name, " S<-C ", caller_, " bind: ", binder.log_text()});
  }
  return {};
}

base::Error Session::End(const base::Error& result) {
  base::Error outcome = err_ ? err_ : result;
  if (outcome) {
    int code = 500;
    if (auto* ipc_err = base::As<IPCError>(outcome)) {
      code = ipc_err->Code();
    } else if (auto* fe = base::As<FrameworkError>(outcome)) {
      // A request no route serves keeps its 404 or 405 through interceptors' sessions.
      code = fe->code;
    }
    if (code >= 200 && code <= 299) {
      outcome = {};
    } else if (!ctx_.Committed()) {
      std::string message = outcome.Message();
      if (auto* fe = base::As<FrameworkError>(outcome)) message = fe->message;
      auto body = base::json::Marshal(HttpMessageBody{message});
      ctx_.JSON(code, body.ok() ? *body : "{}").IgnoreError();  // the outcome is returned and logged
    }
  }
  if (skip_logs_) return outcome;
  const base::Time now = base::Now();
  const std::string elapsed = base::FormatDuration(now - started_);
  if (outcome) {
    std::string suffix;
    if (err_) {
      if (auto* recorded = base::As<IPCError>(err_)) suffix = "[[STACK]]" + recorded->StackTrace();
    }
    Log().Warnf("(%s) %s S->C %s %s %s (%s): %v%s", id_, server_.name, caller_, method_, path_, elapsed, outcome,
                suffix);
    return outcome;
  }
  const auto& log = path_ == kStacksPath ? StacksLog() : Log();
  if (skip_payload_) {
    log.InfoParts(now, {"(", id_, ") ", server_.name, " S->C ", caller_, " ", method_, " ", path_, " (", elapsed, ")"});
    return {};
  }
  const std::string payload = !payloadObject_.empty() ? obfuscate::JsonObjectString(payloadObject_)
                              : response_payload_     ? response_payload_()
                                                      : "OK";
  log.InfoParts(now, {"(", id_, ") ", server_.name, " S->C ", caller_, " ", method_, " ", path_, " (", elapsed, "): ",
                      payload});
  return {};
}

namespace detail {

base::Error SetFromText(std::string& out, const std::string& text) {
  out = text;
  return {};
}

base::Error SetFromText(bool& out, const std::string& text) {
  auto v = base::ParseBool(text);
  if (!v.ok()) return v.error();
  out = *v;
  return {};
}

base::Error SetFromText(int64_t& out, const std::string& text) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE) {
    return base::Errorf("strconv.ParseInt: parsing %q: invalid syntax", text);
  }
  out = v;
  return {};
}

base::Error SetFromText(uint64_t& out, const std::string& text) {
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || text.front() == '-' || *end != '\0' || errno == ERANGE) {
    return base::Errorf("strconv.ParseUint: parsing %q: invalid syntax", text);
  }
  out = v;
  return {};
}

base::Error SetFromText(double& out, const std::string& text) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0') return base::Errorf("strconv.ParseFloat: parsing %q: invalid syntax", text);
  out = v;
  return {};
}

}  // namespace detail

}  // namespace norvak::ipc
