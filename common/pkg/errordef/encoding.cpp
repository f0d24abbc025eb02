/*
 * Turns an error chain into JSON text and back, writes that text to a file, and sums a chain up as
 * report fields. Encode walks the chain recursively and appends to one string, testing for a
 * desktop error, then several members, then one cause, then a plain leaf. Decode picks the
 * matching builder from the "type" tag or, failing that, from which members are present, so keys
 * and tags must change on both sides together. Failures travel up as errors, and the public
 * functions discard the partial result.
 */
#include "common/pkg/errordef/encoding.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <typeinfo>

#include "base/format.h"
#include "base/json_any.h"
#include "base/time.h"
#include "common/pkg/errordef/errordef.h"

namespace norvak::errordef {

namespace {

using base::Error;
using base::json::Any;

std::string Quote(std::string_view s) { return base::json::Marshal(std::string(s)).value(); }

std::string TypeTag(const Error& err) { return base::Sprintf("%T", err); }

norvakDesktopError* AsDesktop(const Error& err) {
  return dynamic_cast<norvakDesktopError*>(const_cast<base::ErrorImpl*>(err.get()));
}

// The error's own recorded stack, one "function\n\tfile:line" string per frame.
void AppendStack(std::string& out, const Error& err) {
  auto* s = dynamic_cast<const StackError*>(err.get());
  if (s == nullptr || s->Stack().empty()) return;
  out += R"(,"stacktrace":[)";
  bool first = true;
  for (const auto& f : s->Stack()) {
    if (!first) out += ',';
    first = false;
    out += Quote(f.Func + "\n\t" + f.File + ":" + std::to_string(f.Line));
  }
  out += ']';
}

// The text a wrapper adds to its cause: its own text without the cause's, trailing ": " cut.
std::string AddedMessage(std::string text, const std::string& cause) {
  // An empty cause is found at 0 every time, so it must skip the loop. Otherwise each occurrence
  // goes: "opening distro: EOF" with cause "EOF" becomes "opening distro: ", which the trimming
  // below cuts to "opening distro".
  if (!cause.empty()) {
    for (size_t at; (at = text.find(cause)) != std::string::npos;) text.erase(at, cause.size());
  }
  while (!text.empty() && (text.back() == ':' || text.back() == ' ')) text.pop_back();
  return text;
}

// Appends the form of err to out. Nested errors are written in place by recursive calls, so a
// failure part-way leaves a cut-off text in out that callers must not use.
Error Encode(const Error& err, std::string& out, bool stacks) {
  if (!err) {
    out += "null";
    return {};
  }
  // Tested first because a desktop error also unwraps to a cause: the single-cause branch below
  // would keep its text but lose component, recovery and place.
  if (auto* d = AsDesktop(err)) {
    out += R"({"type":)" + Quote(kDesktopTag) + R"(,"component":)" + Quote(d->component);
    if (d->genericError) {
      out += R"(,"genericError":)";
      NORVAK_RETURN_IF_ERROR(Encode(d->genericError, out, stacks));
    }
    // Written even when there is none, as null, which DecodeMember reads back as no error. The
    // optional members around it are left out instead.
    out += R"(,"originalError":)";
    NORVAK_RETURN_IF_ERROR(Encode(d->originalError, out, stacks));
    if (d->recovery) {
      auto r = d->recovery->Marshal();
      if (!r.ok()) return r.error();
      out += R"(,"recovery":)" + *r;
    }
    if (d->creationTime != 0) out += R"(,"creationTime":)" + std::to_string(d->creationTime);
    if (!d->creationFile.empty()) out += R"(,"creationFile":)" + Quote(d->creationFile);
    if (d->creationLine != 0) out += R"(,"creationLine":)" + std::to_string(d->creationLine);
    if (d->wrappedError) {
      out += R"(,"wrappedError":)";
      NORVAK_RETURN_IF_ERROR(Encode(d->wrappedError, out, stacks));
    }
    if (d->debuggingData && !d->debuggingData->empty()) {
      auto data = base::json::Marshal(*d->debuggingData);
      if (!data.ok()) return data.error();
      out += R"(,"debuggingData":)" + *data;
    }
    out += '}';
    return {};
  }
  if (auto members = err.UnwrapMulti(); !members.empty()) {
    out += R"({"type":)" + Quote(kJoinedTag) + R"(,"errors":[)";
    for (size_t i = 0; i < members.size(); ++i) {
      if (i) out += ',';
      NORVAK_RETURN_IF_ERROR(Encode(members[i], out, stacks));
    }
    out += "]}";
    return {};
  }
  if (Error cause = err.Unwrap()) {
    out += R"({"type":)" + Quote(TypeTag(err)) + R"(,"error":)";
    NORVAK_RETURN_IF_ERROR(Encode(cause, out, stacks));
    if (std::string added = AddedMessage(err.Message(), cause.Message()); !added.empty()) {
      out += R"(,"message":)" + Quote(added);
    }
    if (stacks) AppendStack(out, err);
    out += '}';
    return {};
  }
  out += R"({"type":)" + Quote(TypeTag(err)) + R"(,"description":)" + Quote(err.Message());
  if (stacks) AppendStack(out, err);
  out += '}';
  return {};
}

Error Malformed(std::string_view what) { return Error::New("malformed error encoding: " + std::string(what)); }

Error Decode(const Any& obj, Error& out);

// Decodes the member key when it holds an object; none otherwise.
Error DecodeMember(const Any& obj, const char* key, Error& out) {
  out = {};
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_object()) return Malformed(std::string("\"") + key + "\" is not an object");
  return Decode(*it, out);
}

// Wraps the error already in out, so the stack becomes an outer level with the same text. The
// frames are checked before out changes, so a bad one leaves it unwrapped.
Error WithStack(const Any& obj, Error& out) {
  auto it = obj.find("stacktrace");
  if (it == obj.end()) return {};
  if (!it->is_array()) return Malformed("\"stacktrace\" is not an array");
  std::vector<std::string> frames;
  for (const auto& f : *it) {
    if (!f.is_string()) return Malformed("\"stacktrace\" holds a value that is not a string");
    frames.push_back(f.get<std::string>());
  }
  out = Error(std::make_shared<withStackError>(out, std::move(frames)));
  return {};
}

// Fractions are cut toward zero, so 12.9 gives 12 and -12.9 gives -12. Values outside int64 are
// refused, because casting such a double is undefined.
Error Int64Of(const Any& v, const char* key, int64_t& out) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Malformed(std::string("\"") + key + "\" is out of range");
    }
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    // 2^63 is exact as a double; anything at or beyond it does not fit.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
      return Malformed(std::string("\"") + key + "\" is out of range");
    }
    out = static_cast<int64_t>(d);
    return {};
  }
  return Malformed(std::string("\"") + key + "\" is not a number");
}

// A stored value in its default text form; "<nil>" when missing.
Error TextOf(const Any& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    out = "<nil>";
  } else if (it->is_string()) {
    out = it->get<std::string>();
  } else if (it->is_boolean()) {
    out = it->get<bool>() ? "true" : "false";
  } else if (it->is_number()) {
    out = base::Sprint(it->get<double>());
  } else {
    return Malformed(std::string("\"") + key + "\" is not a text");
  }
  return {};
}

// Fills a local record and hands it to out only at the end. genericError and originalError must be
// objects or null, while a wrappedError or debuggingData of another kind is ignored.
Error DecodeDesktop(const Any& obj, Error& out) {
  auto e = std::make_shared<norvakDesktopError>();
  NORVAK_RETURN_IF_ERROR(DecodeMember(obj, "genericError", e->genericError));
  if (e->genericError) {
    // Give a known generic class its identity back, so that tests against it hold.
    for (const auto& known : KnownGenericErrors()) {
      // Decoding made a new object, so a comparison with ErrFatal by identity would fail. Same
      // class and same text pick the shared instance; an unknown generic error keeps its decoded
      // object.
      if (typeid(*known.get()) == typeid(*e->genericError.get()) && known.Message() == e->genericError.Message()) {
        e->genericError = known;
        break;
      }
    }
  }
  if (auto it = obj.find("recovery"); it != obj.end() && !it->is_null()) {
    auto r = std::make_shared<recovery::Recovery>();
    // Unmarshal reads text, so the parsed value is dumped for it. If that fails, a bare string
    // such as "just text" becomes the message of a substitute recovery, while a number such as 7
    // fails the decoding.
    if (Error err = base::json::Unmarshal(it->dump(), *r)) {
      if (!it->is_string()) return Malformed("\"recovery\" is not a recovery: " + err.Message());
      r = std::make_shared<recovery::Recovery>("", "failed to unmarshal recovery", it->get<std::string>());
    }
    e->recovery = std::move(r);
  }
  if (auto it = obj.find("creationTime"); it != obj.end()) {
    NORVAK_RETURN_IF_ERROR(Int64Of(*it, "creationTime", e->creationTime));
  } else {
    e->creationTime = base::UnixNano(base::Now());
  }
  if (auto it = obj.find("creationLine"); it != obj.end()) {
    int64_t line = 0;
    NORVAK_RETURN_IF_ERROR(Int64Of(*it, "creationLine", line));
    if (line < std::numeric_limits<int>::min() || line > std::numeric_limits<int>::max()) {
      return Malformed("\"creationLine\" is out of range");
    }
    e->creationLine = static_cast<int>(line);
  }
  if (auto it = obj.find("wrappedError"); it != obj.end() && it->is_object()) {
    NORVAK_RETURN_IF_ERROR(Decode(*it, e->wrappedError));
  }
  if (auto it = obj.find("debuggingData"); it != obj.end() && it->is_object()) {
    e->debuggingData.emplace();
    for (auto& [k, v] : it->items()) (*e->debuggingData)[k] = v;
  }
  NORVAK_RETURN_IF_ERROR(TextOf(obj, "component", e->component));
  NORVAK_RETURN_IF_ERROR(TextOf(obj, "creationFile", e->creationFile));
  NORVAK_RETURN_IF_ERROR(DecodeMember(obj, "originalError", e->originalError));
  out = Error(std::move(e));
  return {};
}

// Clears out, then goes by the tag. An unknown or missing tag is accepted: with an "error" member
// the object is a wrapper, otherwise it needs a "description" and becomes a plain error.
Error Decode(const Any& obj, Error& out) {
  out = {};
  if (!obj.is_object()) return Malformed("not an object");
  std::string tag;
  if (auto it = obj.find("type"); it != obj.end() && it->is_string()) tag = it->get<std::string>();

  if (tag == kDesktopTag) return DecodeDesktop(obj, out);
  if (tag == kJoinedTag) {
    auto it = obj.find("errors");
    if (it == obj.end() || !it->is_array()) return Malformed("\"errors\" is not an array");
    std::vector<Error> members;
    for (const auto& m : *it) {
      if (!m.is_object()) return Malformed("\"errors\" holds a value that is not an object");
      Error member;
      NORVAK_RETURN_IF_ERROR(Decode(m, member));
      members.push_back(std::move(member));
    }
    out = base::Join(std::move(members));
    return {};
  }
  auto message = obj.find("message");
  if (message != obj.end() && !message->is_string()) return Malformed("\"message\" is not a string");
  if (tag == kMessageWrapperTag) {
    Error cause;
    NORVAK_RETURN_IF_ERROR(DecodeMember(obj, "error", cause));
    if (!cause) return {};
    out = base::Wrap(cause, message == obj.end() ? "" : message->get<std::string>());
    return {};
  }
  // The stack wrapper's "message" is ignored. For other tags the message goes on first and the
  // stack last: cause "c", message "m" and a stack give a withStackError over "m: c".
  if (tag == kStackWrapperTag || obj.contains("error")) {
    NORVAK_RETURN_IF_ERROR(DecodeMember(obj, "error", out));
    if (tag != kStackWrapperTag && message != obj.end() && out) out = base::Wrap(out, message->get<std::string>());
    return WithStack(obj, out);
  }
  auto description = obj.find("description");
  if (description == obj.end() || !description->is_string()) return Malformed("\"description\" is not a string");
  out = Error::New(description->get<std::string>());
  return WithStack(obj, out);
}

}  // namespace

base::Result<std::string> MarshalJSON(const Error& err) {
  std::string out;
  if (!err) return out;
  NORVAK_RETURN_IF_ERROR(Encode(err, out, true));
  return out;
}

std::string MarshalError(const Error& err) {
  auto r = MarshalJSON(err);
  return r.ok() ? *r : std::string(kFailedToMarshal);
}

std::string MarshalErrorWithoutStacks(const Error& err) {
  std::string out;
  if (!err) return out;
  if (Encode(err, out, false)) return std::string(kFailedToMarshal);
  return out;
}

Error UnmarshalJSON(std::string_view data, Error& out) {
  // Cleared before parsing, so that a caller's old error does not survive a failure; the result is
  // built in decoded and moved over once complete.
  out = {};
  Any obj;
  if (Error err = base::json::Unmarshal(data, obj)) return base::Wrap(err, "unmarshaling error");
  // Numbers decode as doubles above, which would round creation times; a second parse keeps
  // integers exact. Input that only the first parse accepts (invalid UTF-8) keeps the doubles.
  if (Any exact = Any::parse(data, nullptr, false); !exact.is_discarded()) obj = std::move(exact);
  Error decoded;
  if (Error err = Decode(obj, decoded)) return base::Wrap(err, "unmarshaling error");
  // The mark is set on the shared record itself. BugsnagMetadata restarts its component path
  // there, so components wrapped around it later drop out of the path.
  if (auto first = FindDesktopErr(decoded)) AsDesktop(first)->externalError = true;
  out = std::move(decoded);
  return {};
}

int WriteErrorToFile(const Error& err, const std::string& path) {
  if (path.empty()) return kErrorFileNoPath;
  // Encoding comes before open, whose O_TRUNC would empty the file: a chain that cannot be encoded
  // leaves the old content alone.
  auto bytes = MarshalJSON(err);
  if (!bytes.ok()) return kErrorFileEncodingFailed;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return kErrorFileWriteFailed;
  const std::string& data = *bytes;
  size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than asked, so done advances by what it took. An interrupted call
    // is repeated, and 0 counts as failure so that the loop cannot spin without progress.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return kErrorFileWriteFailed;
    }
    done += static_cast<size_t>(n);
  }
  return ::close(fd) == 0 ? kErrorFileWritten : kErrorFileWriteFailed;
}

// Walks from this error inwards, collecting places, component path and recovery. The object must
// be owned by a shared_ptr, or shared_from_this throws. Components A, B, B, C give the id "A:B:C",
// because one equal to the last added is skipped.
BugsnagSections norvakDesktopError::BugsnagMetadata() const {
  std::string path = component;
  std::string last_added = component;
  std::string lines;
  const norvakDesktopError* innermost = this;
  const recovery::Recovery* chosen = nullptr;
  std::vector<recovery::Action> action_labels;
  base::Error current(std::const_pointer_cast<base::ErrorImpl>(shared_from_this()));
  for (int depth = 0; current && depth < 10000; ++depth) {
    if (auto* e = AsDesktop(current)) {
      lines = e->creationFile + ":" + std::to_string(e->creationLine) + "\n" + lines;
      innermost = e;
      // An external error restarts the path: backend over an external guest over vm gives
      // "guest:vm".
      if (e->externalError) {
        path = last_added = e->component;
      } else if (!e->component.empty() && e->component != last_added) {
        path += ":" + e->component;
        last_added = e->component;
      }
      if (e->recovery) {
        // Overwritten at each level, so the innermost recovery wins. The labels change only for a
        // recovery with actions, so those of an outer one can remain beside an inner title.
        chosen = e->recovery.get();
        if (!chosen->Actions.empty()) action_labels = chosen->ActionLabels();
      }
      current = e->wrappedError ? e->wrappedError : e->originalError;
      continue;
    }
    if (!current.UnwrapMulti().empty()) break;
    current = current.Unwrap();
  }
  while (!lines.empty() && lines.front() == '\n') lines.erase(0, 1);
  while (!lines.empty() && lines.back() == '\n') lines.pop_back();

  std::map<std::string, Any> section;
  section["id"] = path;
  section["hasRecovery"] = chosen != nullptr;
  section["file"] = innermost->creationFile;
  section["lines"] = lines;
  section["time"] = base::Sprint(base::FromUnixNano(innermost->creationTime));
  if (chosen) {
    if (!chosen->GetId().empty()) section["recoveryId"] = chosen->GetId();
    auto [title, message] = chosen->UserMessage();
    section["recoveryTitle"] = title;
    section["recoveryMessage"] = message;
  }
  if (!action_labels.empty()) section["recoveryActions"] = action_labels;
  // Comes last so that debugging data can replace a standard key: an entry "id" takes the place of
  // the component path. Only the innermost desktop error's data is used.
  if (innermost->debuggingData) {
    for (const auto& [k, v] : *innermost->debuggingData) section[k] = v;
  }
  return {{"Component", std::move(section)}};
}

}  // namespace norvak::errordef
