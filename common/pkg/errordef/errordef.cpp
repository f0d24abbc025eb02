/*
 * Creates desktop error records and searches error chains for them. Helper builds new records
 * through Make, which stamps time and place. A record's text comes from originalError, while
 * Unwrap prefers wrappedError, so text and chain can follow different errors. FindRecovery and
 * FindDesktopErr walk that chain from the outside in. Records are shared and changeable: a
 * DesktopError made by Handle refers to the existing record, so a change through it is seen by its
 * other holders.
 */
#include "common/pkg/errordef/errordef.h"

#include "base/json_any.h"
#include "base/time.h"

namespace norvak::errordef {

const std::vector<base::Error>& KnownGenericErrors() {
  static const std::vector<base::Error> known{ErrUserCanceled, ErrPermissionDenied, ErrRecoveringErrorFromFile,
                                              ErrFatal};
  return known;
}

namespace {

// The stack of the code that called the public operation: frames of this file's own
// steps are left out.
[[gnu::noinline]] base::Error NewStackError(std::string text, int skip) {
  // The added 1 stands for this function. WrapMessage passes 2, for itself and Wrap, so 3 frames
  // go and the stack starts at Wrap's caller. Inlining would upset the count, hence noinline along
  // the way.
  return base::Error(std::make_shared<StackError>(std::move(text), base::CaptureStack(skip + 1)));
}

std::shared_ptr<norvakDesktopError> NewRecord(std::string component, base::Error original, base::Error generic,
                                              base::Error wrapped, RecoveryPtr recovery) {
  auto e = std::make_shared<norvakDesktopError>();
  e->creationTime = base::UnixNano(base::Now());
  e->component = std::move(component);
  e->originalError = std::move(original);
  e->genericError = std::move(generic);
  e->wrappedError = std::move(wrapped);
  e->recovery = std::move(recovery);
  return e;
}

norvakDesktopError* AsDesktop(const base::Error& err) {
  return dynamic_cast<norvakDesktopError*>(const_cast<base::ErrorImpl*>(err.get()));
}

// Gives a new handle to the same record, not a copy. The record must already be owned by a
// shared_ptr, or shared_from_this throws.
DesktopError Handle(norvakDesktopError* e) {
  return DesktopError(std::static_pointer_cast<NorvakDesktopError>(e->shared_from_this()));
}

}  // namespace

// With generic text "fatal" and original "disk full" the result is "fatal: disk full". The wrapped
// error is not read: WrapMessage has already put its text into originalError.
std::string norvakDesktopError::Message() const {
  std::string text = originalError.Message();
  if (genericError) return genericError.Message() + ": " + text;
  return text;
}

base::Error norvakDesktopError::Unwrap() const { return wrappedError ? wrappedError : originalError; }

void norvakDesktopError::AddDebuggingData(std::string key, base::json::Any value) {
  if (!debuggingData) debuggingData.emplace();
  (*debuggingData)[std::move(key)] = std::move(value);
}

std::optional<base::json::Any> norvakDesktopError::GetDebuggingData(std::string_view key) const {
  if (!debuggingData) return std::nullopt;
  auto it = debuggingData->find(std::string(key));
  if (it == debuggingData->end()) return std::nullopt;
  return it->second;
}

[[gnu::noinline]] DesktopError norvakDesktopError::Helper(int skip) {
  // Frames: this function, the function that called it, then that function's callers.
  auto stack = base::CurrentStack(2 + skip);
  if (stack.empty()) {
    SetCreationPlace("", 0);
  } else {
    SetCreationPlace(stack.front().File, static_cast<int>(stack.front().Line));
  }
  return Handle(this);
}

UserFriendlyMessage norvakDesktopError::UserFriendlyErrorMessage() const {
  if (recovery) {
    auto [title, message] = recovery->UserMessage();
    return {std::move(title), std::move(message)};
  }
  return {"Something went wrong", Message()};
}

DesktopError norvakDesktopError::WithRecovery(RecoveryPtr r) {
  recovery = std::move(r);
  return Handle(this);
}

void norvakDesktopError::SetCreationPlace(std::string_view file, int line) {
  // Keep paths relative to the source tree when the build wrote absolute ones.
  constexpr std::string_view kTree = "/orlumo/";
  // In "/src/orlumo/common/a.cpp" the tree name is found at 4 and is 8 long, so 12 characters go
  // and "common/a.cpp" stays. A path without it is kept whole.
  if (auto at = file.find(kTree); at != std::string_view::npos) file.remove_prefix(at + kTree.size());
  creationFile = std::string(file);
  creationLine = line;
}

Helper NewHelper(std::string component, base::Error generic_err) {
  return Helper(std::move(component), std::move(generic_err));
}

DesktopError NewNorvakDesktopError(std::string component, base::Error err, std::source_location loc) {
  auto e = NewRecord(std::move(component), std::move(err), {}, {}, nullptr);
  e->SetCreationPlace(loc.file_name(), static_cast<int>(loc.line()));
  return DesktopError(e);
}

DesktopError Helper::Make(base::Error original, base::Error wrapped, RecoveryPtr recovery,
                          std::source_location loc) const {
  auto e = NewRecord(component_, std::move(original), genericErr_, std::move(wrapped), std::move(recovery));
  e->SetCreationPlace(loc.file_name(), static_cast<int>(loc.line()));
  return DesktopError(e);
}

bool Helper::IsNotExist(const base::Error& err) const {
  // A desktop error is looked through by one level, so the test sees what it wraps, or its
  // original when it wraps nothing.
  if (AsDesktop(err)) return base::IsNotExist(err.Unwrap());
  return base::IsNotExist(err);
}

[[gnu::noinline]] base::Error Helper::Join(std::vector<base::Error> errs, std::source_location loc) const {
  base::Error joined = base::Join(std::move(errs));
  if (!joined) return {};
  // The joined error serves twice: as original it gives the text, as wrapped it makes the members
  // reachable through Unwrap.
  return Make(joined, joined, nullptr, loc);
}

[[gnu::noinline]] DesktopError Helper::New(std::string_view message, std::source_location loc) const {
  return Make(NewStackError(std::string(message), 1), {}, nullptr, loc);
}

[[gnu::noinline]] base::Error Helper::Obfuscate(const base::Error& err,
                                                const std::function<std::string(std::string_view)>& redact,
                                                std::source_location loc) const {
  if (!err) return {};
  std::string text = err.Message();
  std::string redacted = redact(text);
  // Unchanged text returns err itself, with no new record. Otherwise the new record takes err's
  // place: it wraps err's cause instead of err and keeps the recovery set directly on err.
  if (redacted == text) return err;
  RecoveryPtr recovery;
  if (auto* d = AsDesktop(err)) recovery = d->recovery;
  return Make(NewStackError(std::move(redacted), 1), err.Unwrap(), std::move(recovery), loc);
}

DesktopError Helper::WithRecovery(const base::Error& err, RecoveryPtr recovery, std::source_location loc) const {
  if (!err) return {};
  // An existing record is changed in place, so its other holders see the new recovery. Its generic
  // error becomes this helper's, even when that is none; component and place stay.
  if (auto* d = AsDesktop(err)) {
    d->recovery = std::move(recovery);
    d->genericError = genericErr_;
    return Handle(d);
  }
  return Make(err, {}, std::move(recovery), loc);
}

[[gnu::noinline]] DesktopError Helper::Wrap(const base::Error& err, std::string_view message,
                                            std::source_location loc) const {
  if (!err) return {};
  return WrapMessage(err, std::string(message), loc);
}

[[gnu::noinline]] DesktopError Helper::WrapMessage(const base::Error& err, std::string message,
                                                   std::source_location loc) const {
  // Frames left out: this function and Wrap / Wrapf.
  return Make(NewStackError(message + ": " + err.Message(), 2), err, nullptr, loc);
}

DesktopError FindRecovery(const base::Error& err) {
  if (!err) return {};
  DesktopError last;  // the deepest desktop error met, or the answer for a joined error's last member
  base::Error current = err;
  while (current) {
    if (auto* d = AsDesktop(current)) {
      if (d->recovery) return Handle(d);
      last = Handle(d);
      current = current.Unwrap();
      continue;
    }
    auto members = current.UnwrapMulti();
    if (!members.empty()) {
      for (auto& m : members) {
        DesktopError found = FindRecovery(m);
        if (found && found->HasRecovery()) return found;
        if (found) last = found;
      }
      break;
    }
    current = current.Unwrap();
  }
  if (last) return last;
  auto e = std::make_shared<norvakDesktopError>();
  e->originalError = err;
  return DesktopError(e);
}

// Goes from the outside in, and depth-first through the members of a joined error; UnmarshalJSON
// relies on this order to choose the one error it marks as external.
DesktopError FindDesktopErr(const base::Error& err) {
  base::Error current = err;
  while (current) {
    if (auto* d = AsDesktop(current)) return Handle(d);
    auto members = current.UnwrapMulti();
    if (!members.empty()) {
      for (auto& m : members) {
        if (DesktopError found = FindDesktopErr(m)) return found;
      }
      return {};
    }
    current = current.Unwrap();
  }
  return {};
}

}  // namespace norvak::errordef
