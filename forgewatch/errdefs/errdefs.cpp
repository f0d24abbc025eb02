/*
 * Chooses the HTTP code and message that stand for an error. AsStatusError does the main work: it
 * looks for a status error in the chain, then for a gRPC status, and only then lets
 * MapErrorToHTTPStatus judge the error itself. A gRPC code passes through codeFromStatusMessage
 * before grpcCodeToHTTP, so a vague code can still give a precise answer. The order of the checks
 * is part of the result, since one error can match several of them.
 */
#include "forgewatch/errdefs/errdefs.h"

#include <optional>

#include "base/atoi.h"
#include "base/context.h"
#include "base/no_destructor.h"
#include "base/regex.h"
#include "base/strings.h"
#include "buildengine/util/grpcerrors/grpcerrors.h"
#include "common/pkg/ipc/http_server.h"

namespace norvak::forgewatch::errdefs {

namespace {

// Case-sensitive, as is containsAny; callers that want to ignore case pass text that went through
// lower.
bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

bool containsAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (s.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// Changes ASCII letters only, independent of the locale; other bytes, such as those of UTF-8 text,
// stay as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The status error err is or wraps: forgewatch's own, or the framework's for unknown routes
// and methods.
std::optional<HTTPError> findStatusError(const base::Error& err) {
  if (auto* h = base::As<HTTPError>(err)) return *h;
  if (auto* f = base::As<ipc::FrameworkError>(err)) return HTTPError(f->code, f->message);
  return std::nullopt;
}

}  // namespace

// An unset internal error tests false and adds nothing, so the text then ends after the message.
std::string HTTPError::Message() const {
  std::string out = "code=" + std::to_string(code_) + ", message=" + message_;
  if (internal_) out += ", internal=" + internal_.Message();
  return out;
}

base::Error NewHTTPError(int code, std::string message) {
  return base::Error(std::make_shared<HTTPError>(code, std::move(message)));
}

base::Error NewDecodeError(const base::Error& err) {
  // A Go error value has no exported fields: its JSON form is an empty object.
  auto e = std::make_shared<HTTPError>(400, "{}", err.Message());
  // Keeps the cause reachable through Unwrap. The printed text then holds it twice: "code=400,
  // message=X, internal=X".
  e->SetInternal(err);
  return base::Error(e);
}

int codeFromStatusMessage(int code, const std::string& message) {
  // Code 2 is gRPC's "unknown"; a more specific code is trusted over the wording of its message.
  if (code != 2) return code;
  // The leading colon limits matches to a cause at the end of a wrapped message: "lookup: not
  // found" becomes 5, while a bare "not found" stays 2.
  static const std::pair<std::string_view, int> kSuffixes[] = {
      {": invalid argument", 3}, {": not found", 5},       {": already exists", 6},
      {": failed precondition", 9}, {": unavailable", 14}, {": not implemented", 12},
  };
  for (const auto& [suffix, refined] : kSuffixes) {
    if (endsWith(message, suffix)) return refined;
  }
  return code;
}

int grpcCodeToHTTP(int code) {
  switch (code) {
    case 1: return 499;
    case 3: case 9: case 11: return 400;
    case 4: return 504;
    case 5: return 404;
    case 6: case 10: return 409;
    case 7: return 403;
    case 8: return 429;
    case 12: return 501;
    case 14: return 503;
    case 16: return 401;
    // Takes the codes not listed, among them 2 (unknown), 13 (internal) and 15 (data loss).
    default: return 500;
  }
}

int MapErrorToHTTPStatus(const base::Error& err) {
  const std::string text = err.Message();
  static const base::NoDestructor<base::Regexp> kAuthToken(base::Regexp::MustCompile(R"(fetching auth token: got (\d{3}))"));
  // Checked first, so the status named in the text wins over the error's identity. A match has two
  // entries, the whole match and the three digits: "403" builds up as 4, 40, 403.
  if (auto m = kAuthToken->FindStringSubmatch(text); m.size() == 2) {
    int code = 0;
    for (char c : m[1]) code = code * 10 + (c - '0');
    // Three digits below 100 are no status a client could act on.
    return code >= 100 ? code : 500;
  }
  // Identity comes before wording, so a wrapped error is recognised whatever text was put around
  // it. A cancelled context gives 502 here, while a gRPC cancellation gives 499.
  if (base::Is(err, ErrRecordNotFound)) return 404;
  if (base::Is(err, base::ErrCanceled)) return 502;
  if (base::Is(err, base::ErrDeadlineExceeded)) return 504;
  if (base::Is(err, base::ErrUnexpectedEOF)) return 503;
  const std::string low = lower(text);
  // Suffixes are compared in their exact case, while phrases looked up in low may be written in
  // any case.
  if (endsWith(text, "looking for beginning of value") ||
      containsAny(low, {"client sent an http request to an https server"})) {
    return 400;
  }
  if (endsWith(text, "failed to verify token") ||
      containsAny(low, {"sign-in enforcement is enabled", "pull failed due to an unauthenticated request"})) {
    return 401;
  }
  if (endsWith(text, "is suspended")) return 503;
  if (endsWith(text, "context deadline exceeded")) return 504;
  if (endsWith(text, "too many levels of symbolic links")) return 508;
  if (text.starts_with("error during connect:") ||
      containsAny(low, {"cannot connect to the norvak daemon", "is the norvak daemon running",
                        "check if the server supports the requested api version"})) {
    return 503;
  }
  if (containsAny(low, {"please run 'norvak login'"})) return 401;
  // Stands near the end because "not found" is so common: "x not found: context deadline exceeded"
  // has already left with 504. The three file and layer phrases must match in exact case.
  if (containsAny(low, {"not found"}) ||
      containsAny(text, {"no such file or directory", "layer does not exist", "system cannot find the file specified"})) {
    return 404;
  }
  return 500;
}

HTTPError AsStatusError(const base::Error& err) {
  // A status error wins even when wrapped, and the wrapping text is dropped from the answer.
  if (auto h = findStatusError(err)) return *h;
  auto [st, found] = buildengine::util::grpcerrors::AsGRPCStatus(err);
  if (found && st) {
    // "lookup: not found" with code 2 is refined to 5 and answered with 404.
    const int code = grpcCodeToHTTP(codeFromStatusMessage(st->code(), st->message()));
    return HTTPError(code, st->message());
  }
  return HTTPError(MapErrorToHTTPStatus(err), err.Message());
}

int HTTPStatus(const base::Error& err) { return AsStatusError(err).Code(); }

}  // namespace norvak::forgewatch::errdefs
