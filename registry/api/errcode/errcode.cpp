/*
 * Keeps the process-wide registry of API error codes and converts errors to and from the JSON body
 * that carries them. Register gives each descriptor the next number and files it by number, value
 * and group in one shared table, whose first use files the general codes. An ErrorCode finds its
 * descriptor there by number. MarshalErrors writes errors as an "errors" array and UnmarshalErrors
 * reads one back, matching codes by their text, since the numbers follow registration order and
 * are not written to the body.
 */
#include "registry/api/errcode/errcode.h"

#include <map>
#include <mutex>

#include "base/json_any.h"
#include "base/no_destructor.h"
#include "base/panic.h"
#include "base/strings.h"

namespace norvak::registry::api::errcode {
namespace {

// The three maps hold separate copies of a descriptor, so a change to one would not reach the
// others; registerLocked fills them together. std::less<> lets a string_view be looked up without
// building a string.
struct Table {
  std::mutex mu;
  std::map<int, ErrorDescriptor> by_code;
  std::map<std::string, ErrorDescriptor, std::less<>> by_value;
  std::map<std::string, std::vector<ErrorDescriptor>, std::less<>> groups;
  int next = 1000;
};

// The caller holds t.mu, or is the one-time fill in table(). Both duplicate checks come before the
// first change, so a refused registration leaves the table as it was. The number is set before the
// copies are made, so that all of them carry it.
ErrorCode registerLocked(Table& t, std::string_view group, ErrorDescriptor d) {
  if (t.by_value.count(d.Value)) base::ThrowPanic(base::Sprintf("ErrorValue %q is already registered", d.Value));
  if (t.by_code.count(t.next)) base::ThrowPanic(base::Sprintf("ErrorCode %v is already registered", t.next));
  d.Code = t.next++;
  t.groups[std::string(group)].push_back(d);
  t.by_code[d.Code] = d;
  t.by_value[d.Value] = d;
  return ErrorCode(d.Code);
}

// The general codes are filed when the table is made, so that every other group, whichever
// library starts first, numbers its codes after them.
void fillGeneral(Table& fresh);

Table& table() {
  static base::NoDestructor<Table> t;
  // A function-local static is initialised once, and threads arriving meanwhile wait until the
  // general codes are in. fillGeneral gets the table as an argument because calling table() from
  // inside this initialisation would enter it again, which C++ leaves undefined.
  static const bool filled = (fillGeneral(*t), true);
  (void)filled;
  return *t;
}

void fillGeneral(Table& fresh) {
  {
    struct General {
      const char* value;
      const char* message;
      const char* description;
      int status;
    };
    // The order fixes the numbers: UNKNOWN gets 1000, TOOMANYREQUESTS 1005, and the next code
    // registered 1006.
    static const General general[] = {
        {"UNKNOWN", "unknown error", "Generic error returned when the error does not have an API classification.", 500},
        {"UNSUPPORTED", "The operation is unsupported.",
         "The operation was unsupported due to a missing implementation or invalid set of parameters.", 405},
        {"UNAUTHORIZED", "authentication required",
         "The access controller was unable to authenticate the client. Often this will be accompanied by a "
         "Www-Authenticate HTTP response header indicating how to authenticate.",
         401},
        {"DENIED", "requested access to the resource is denied",
         "The access controller denied access for the operation on a resource.", 403},
        {"UNAVAILABLE", "service unavailable", "Returned when a service is not available.", 503},
        {"TOOMANYREQUESTS", "too many requests", "Returned when a client attempts to contact a service too many times.",
         429},
    };
    for (const auto& g : general) {
      ErrorDescriptor d;
      d.Value = g.value;
      d.Message = g.message;
      d.Description = g.description;
      d.HTTPStatusCode = g.status;
      (void)registerLocked(fresh, "errcode", std::move(d));
    }
  }
}

// Detail of an error that is neither a code nor a registry error: its public fields, of which
// a plain error has none.
constexpr std::string_view kPlainErrorDetail = "{}";

}  // namespace

ErrorCode Register(std::string_view group, ErrorDescriptor descriptor) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  return registerLocked(t, group, std::move(descriptor));
}

std::vector<ErrorDescriptor> GetGroupCodes(std::string_view group) {
  Table& t = table();
  auto it = t.groups.find(group);
  return it == t.groups.end() ? std::vector<ErrorDescriptor>{} : it->second;
}

ErrorDescriptor ErrorCode::Descriptor() const {
  Table& t = table();
  auto it = t.by_code.find(code_);
  if (it != t.by_code.end()) return it->second;
  // A number nobody registered borrows the descriptor of ErrorCodeUnknown.
  return t.by_code.at(ErrorCodeUnknown.Code());
}

std::string ErrorCode::Error() const { return base::ReplaceAll(base::ToLower(String()), "_", " "); }

ErrorCode ErrorCode::UnmarshalText(std::string_view text) {
  Table& t = table();
  auto it = t.by_value.find(text);
  // The match is exact, case included; unrecognised text becomes ErrorCodeUnknown and is not kept.
  return it == t.by_value.end() ? ErrorCodeUnknown : ErrorCode(it->second.Code);
}

base::Error ErrorCode::WithMessage(std::string message) const {
  return base::Error(std::make_shared<errcode::Error>(*this, std::move(message)));
}

// The detail is taken as JSON text and not checked here; MarshalErrors parses it and fails on bad
// text.
base::Error ErrorCode::WithDetail(std::string detail_json) const {
  return base::Error(std::make_shared<errcode::Error>(*this, Message(), std::move(detail_json)));
}

base::Error ErrorCode::AsError() const { return base::Error(std::make_shared<CodeError>(*this)); }

std::string Errors::Message() const {
  if (List.empty()) return "<nil>";
  if (List.size() == 1) return List[0].Message();
  std::string out = "errors:\n";
  for (const auto& e : List) out += e.Message() + "\n";
  return out;
}

base::Error NewErrors(std::vector<base::Error> errs) { return base::Error(std::make_shared<Errors>(std::move(errs))); }

ErrorCode CodeOf(const base::Error& err) {
  // A null pointer makes both casts null, so such an error also yields ErrorCodeUnknown.
  if (auto* e = dynamic_cast<const errcode::Error*>(err.get())) return e->Code;
  if (auto* c = dynamic_cast<const CodeError*>(err.get())) return c->Code;
  return ErrorCodeUnknown;
}

base::Result<std::string> MarshalErrors(const std::vector<base::Error>& errs) {
  if (errs.empty()) return std::string("{}");
  base::json::Any list = base::json::Any::array();
  for (const auto& err : errs) {
    ErrorCode code = ErrorCodeUnknown;
    std::string message;
    std::optional<std::string> detail;
    if (auto* e = dynamic_cast<const errcode::Error*>(err.get())) {
      code = e->Code;
      message = e->Msg;
      detail = e->Detail;
    } else if (auto* c = dynamic_cast<const CodeError*>(err.get())) {
      code = c->Code;
    } else {
      // An error of another type is sent as the unknown code with that code's message; its own
      // text is left out of the body.
      detail = std::string(kPlainErrorDetail);
    }
    if (message.empty()) message = code.Message();
    base::json::Any entry = base::json::Any::object();
    entry["code"] = code.String();
    entry["message"] = message;
    if (detail) {
      // The parse is told not to throw, so bad text comes back as a discarded value. One such
      // entry fails the whole list.
      auto parsed = base::json::Any::parse(*detail, nullptr, false);
      if (parsed.is_discarded()) return base::Errorf("invalid error detail: %q", *detail);
      entry["detail"] = std::move(parsed);
    }
    list.push_back(std::move(entry));
  }
  base::json::Any body = base::json::Any::object();
  body["errors"] = std::move(list);
  // Bytes that are not valid UTF-8 are replaced; with the default handler dump would throw.
  return body.dump(-1, ' ', false, base::json::Any::error_handler_t::replace);
}

base::Result<std::vector<base::Error>> UnmarshalErrors(std::string_view data) {
  struct Entry {
    std::string code;
    std::string message;
    std::optional<base::json::Any> detail;
  };
  std::vector<Entry> entries;
  try {
    auto body = base::json::Any::parse(data);
    if (!body.is_object()) return base::Error::New("json: cannot unmarshal non-object into errors");
    auto it = body.find("errors");
    // A missing or null "errors" gives an empty list, so the "{}" that MarshalErrors writes for no
    // errors reads back as none.
    if (it != body.end() && !it->is_null()) {
      if (!it->is_array()) return base::Error::New("json: cannot unmarshal errors: not an array");
      for (const auto& item : *it) {
        if (!item.is_object()) return base::Error::New("json: cannot unmarshal error entry: not an object");
        Entry e;
        if (auto c = item.find("code"); c != item.end() && !c->is_null()) {
          if (!c->is_string()) return base::Error::New("json: cannot unmarshal error code: not a string");
          e.code = c->get<std::string>();
        }
        if (auto m = item.find("message"); m != item.end() && !m->is_null()) {
          if (!m->is_string()) return base::Error::New("json: cannot unmarshal error message: not a string");
          e.message = m->get<std::string>();
        }
        if (auto d = item.find("detail"); d != item.end() && !d->is_null()) e.detail = *d;
        entries.push_back(std::move(e));
      }
    }
  } catch (const std::exception& ex) {
    return base::Error::New(std::string("invalid character in error body: ") + ex.what());
  }
  std::vector<base::Error> out;
  for (auto& e : entries) {
    ErrorCode code = ErrorCode::UnmarshalText(e.code);
    // {"code":"DENIED"} comes back as a bare code, as does an entry that only repeats the standard
    // message; a different message or a detail makes it a full Error.
    if (!e.detail && (e.message.empty() || e.message == code.Message())) {
      out.push_back(code.AsError());
    } else {
      std::optional<std::string> detail;
      if (e.detail) detail = e.detail->dump(-1, ' ', false, base::json::Any::error_handler_t::replace);
      out.push_back(base::Error(std::make_shared<errcode::Error>(code, e.message, std::move(detail))));
    }
  }
  return out;
}

}  // namespace norvak::registry::api::errcode
