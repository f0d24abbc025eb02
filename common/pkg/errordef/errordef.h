// The error form of the whole system.
//
// A component never reports a bare error: it makes a desktop error through its own error
// helper, which binds the error to the component's name (and, where the component
// chooses, to a generic class). A desktop error records where and when it was made, the
// error it describes, the cause it wraps, an optional recovery for the user and
// free-form debugging data.
//
//   const errordef::Helper errs = errordef::NewHelper("settings", {});
//   return errs.Wrap(err, "loading settings");        // "loading settings: <err>"
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/json_types.h"
#include "base/stack.h"
#include "common/pkg/recovery/recovery.h"

namespace norvak::errordef {

// Generic error classes; callers test identity, not text. Inline, so that they are made
// before any helper constant of a file that includes this header.
inline const base::Error ErrUserCanceled = base::Error::New("user canceled");
inline const base::Error ErrPermissionDenied = base::Error::New("permission denied");
inline const base::Error ErrRecoveringErrorFromFile = base::Error::New("recovering error from file");
inline const base::Error ErrFatal = base::Error::New("fatal");
// The generic classes above in this order; decoding gives decoded ones their identity back.
const std::vector<base::Error>& KnownGenericErrors();

using RecoveryPtr = std::shared_ptr<const ::norvak::recovery::Recovery>;

struct UserFriendlyMessage {
  std::string Title;
  std::string Message;
  friend bool operator==(const UserFriendlyMessage&, const UserFriendlyMessage&) = default;
};

class DesktopError;

// Crash-report metadata: section name -> key -> value.
using BugsnagSections = std::map<std::string, std::map<std::string, base::json::Any>>;

// What every desktop error offers.
class NorvakDesktopError : public base::ErrorImpl {
 public:
  // Stores value under key (a later value replaces an earlier one).
  virtual void AddDebuggingData(std::string key, base::json::Any value) = 0;
  // The section "Component" of crash reports, derived from the chain below this error.
  virtual BugsnagSections BugsnagMetadata() const = 0;
  virtual std::string Component() const = 0;
  // The error text, as Message().
  std::string Error() const { return Message(); }
  virtual std::string File() const = 0;
  virtual base::Error GenericError() const = 0;
  virtual std::optional<base::json::Any> GetDebuggingData(std::string_view key) const = 0;
  // True when a recovery is attached.
  virtual bool Handled() const = 0;
  virtual bool HasRecovery() const = 0;
  virtual bool HasRecoveryActions() const = 0;
  // Re-records the creation place as the call site skip + 1 levels above the function that
  // calls Helper (skip 0: where that function was called), so that a utility function can
  // attribute an error to its caller.
  virtual DesktopError Helper(int skip) = 0;
  virtual int Line() const = 0;
  virtual base::Error OriginalError() const = 0;
  virtual RecoveryPtr Recovery() const = 0;
  // Creation moment, Unix nanoseconds.
  virtual int64_t Time() const = 0;
  // The recovery's filled title and message; without one "Something went wrong" and the text.
  virtual UserFriendlyMessage UserFriendlyErrorMessage() const = 0;
  // Sets the recovery in place.
  virtual DesktopError WithRecovery(RecoveryPtr recovery) = 0;
};

// A handle on a desktop error: an Error (empty for none) whose -> reaches the desktop
// error's operations.
class DesktopError : public base::Error {
 public:
  DesktopError() = default;
  explicit DesktopError(std::shared_ptr<NorvakDesktopError> impl) : base::Error(std::move(impl)) {}
  NorvakDesktopError* operator->() const { return static_cast<NorvakDesktopError*>(const_cast<base::ErrorImpl*>(get())); }
  NorvakDesktopError& operator*() const { return *operator->(); }
};

// The record behind every desktop error. Its members are for this package's encoding;
// everyone else uses the NorvakDesktopError operations.
class norvakDesktopError : public NorvakDesktopError {
 public:
  int64_t creationTime = 0;
  std::string creationFile;
  int creationLine = 0;
  std::string component;
  base::Error genericError;
  base::Error originalError;
  base::Error wrappedError;
  RecoveryPtr recovery;
  std::optional<std::map<std::string, base::json::Any>> debuggingData;
  bool externalError = false;

  std::string Message() const override;
  // wrappedError when set, else originalError.
  base::Error Unwrap() const override;

  void AddDebuggingData(std::string key, base::json::Any value) override;
  BugsnagSections BugsnagMetadata() const override;
  std::string Component() const override { return component; }
  std::string File() const override { return creationFile; }
  base::Error GenericError() const override { return genericError; }
  std::optional<base::json::Any> GetDebuggingData(std::string_view key) const override;
  bool Handled() const override { return HasRecovery(); }
  bool HasRecovery() const override { return recovery != nullptr; }
  bool HasRecoveryActions() const override { return recovery && !recovery->Actions.empty(); }
  DesktopError Helper(int skip) override;
  int Line() const override { return creationLine; }
  base::Error OriginalError() const override { return originalError; }
  RecoveryPtr Recovery() const override { return recovery; }
  int64_t Time() const override { return creationTime; }
  UserFriendlyMessage UserFriendlyErrorMessage() const override;
  DesktopError WithRecovery(RecoveryPtr r) override;

  // Sets the creation place from a source location (the "/orlumo/" prefix trimmed).
  void SetCreationPlace(std::string_view file, int line);
};

// A plain error that recorded the call stack where it was made.
class StackError : public base::ErrorImpl {
 public:
  StackError(std::string text, base::CapturedStack stack) : text_(std::move(text)), stack_(std::move(stack)) {}
  std::string Message() const override { return text_; }
  // Symbolised when first read: most errors never show their stack.
  const std::vector<base::StackFrame>& Stack() const { return stack_.Frames(); }

 private:
  std::string text_;
  base::CapturedStack stack_;
};

// A format string that remembers where it was written (the creation place of Errorf and
// Wrapf, which take arguments after it).
struct FormatAt {
  template <typename S>
    requires std::convertible_to<const S&, std::string_view>
  FormatAt(const S& f, std::source_location l = std::source_location::current())  // NOLINT: implicit on purpose
      : format(f), loc(l) {}
  std::string_view format;
  std::source_location loc;
};

// The error helper of one component; immutable and safe to share.
class Helper {
 public:
  Helper(std::string component, base::Error generic_err) : component_(std::move(component)), genericErr_(std::move(generic_err)) {}

  template <typename T>
  T* As(const base::Error& err) const {
    return base::As<T>(err);
  }
  // The formatted error (one %w: its cause becomes the wrapped cause); no stack.
  template <typename... A>
  [[gnu::noinline]] DesktopError Errorf(FormatAt format, const A&... args) const {
    base::Error original = base::Errorf(format.format, args...);
    return Make(original, original.Unwrap(), nullptr, format.loc);
  }
  bool Is(const base::Error& err, const base::Error& target) const { return base::Is(err, target); }
  // The does-not-exist test on err (a desktop error: on what it unwraps to).
  bool IsNotExist(const base::Error& err) const;
  // Drops empty errors; none when nothing is left; else a desktop error around the joined rest.
  base::Error Join(std::vector<base::Error> errs, std::source_location loc = std::source_location::current()) const;
  DesktopError New(std::string_view message, std::source_location loc = std::source_location::current()) const;
  // err itself when redact changes nothing in its text; else a desktop error with the
  // redacted text that keeps err's single cause and, for a desktop error, its recovery.
  base::Error Obfuscate(const base::Error& err, const std::function<std::string(std::string_view)>& redact,
                        std::source_location loc = std::source_location::current()) const;
  base::Error Unwrap(const base::Error& err) const { return err.Unwrap(); }
  // A desktop error err gets the recovery and this helper's generic class in place; any
  // other error is described by a new desktop error with the recovery.
  DesktopError WithRecovery(const base::Error& err, RecoveryPtr recovery,
                            std::source_location loc = std::source_location::current()) const;
  // "message: <err>" wrapping err; none when err is none.
  DesktopError Wrap(const base::Error& err, std::string_view message,
                    std::source_location loc = std::source_location::current()) const;
  template <typename... A>
  [[gnu::noinline]] DesktopError Wrapf(const base::Error& err, FormatAt format, const A&... args) const {
    if (!err) return {};
    return WrapMessage(err, base::Sprintf(format.format, args...), format.loc);
  }

  const std::string& component() const { return component_; }
  const base::Error& genericErr() const { return genericErr_; }

 private:
  DesktopError Make(base::Error original, base::Error wrapped, RecoveryPtr recovery, std::source_location loc) const;
  DesktopError WrapMessage(const base::Error& err, std::string message, std::source_location loc) const;

  std::string component_;
  base::Error genericErr_;
};

Helper NewHelper(std::string component, base::Error generic_err);

// A desktop error of the component describing err, with no generic class, cause or recovery.
DesktopError NewNorvakDesktopError(std::string component, base::Error err,
                                   std::source_location loc = std::source_location::current());

// The desktop error whose recovery should be shown for err: the first one with a
// recovery, else the deepest one met (for a joined error, the answer for its last
// member), else a new desktop error around err. None only for none.
DesktopError FindRecovery(const base::Error& err);

// The first desktop error of err's chain (members of joined errors searched depth first),
// or none.
DesktopError FindDesktopErr(const base::Error& err);

}  // namespace norvak::errordef
