// Errors as values.
//
// An Error is empty on success. A non-empty Error points at an immutable-by-convention
// ErrorImpl: a message, an optional single cause or several joined members, and an
// identity. Sentinels are compared by identity (Is), typed errors are found with As.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace norvak::base {

class Error;

// The shared part of every error. Typed errors derive from it.
class ErrorImpl : public std::enable_shared_from_this<ErrorImpl> {
 public:
  virtual ~ErrorImpl() = default;
  // The error's text (Go's Error()).
  virtual std::string Message() const = 0;
  // The single cause, or an empty Error.
  virtual Error Unwrap() const;
  // The members of a joined error; empty for every other error.
  virtual std::vector<Error> UnwrapMulti() const;
  // Lets an error declare itself equal to a target (Go's Is method).
  virtual bool Is(const Error& target) const;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<ErrorImpl> impl) : impl_(std::move(impl)) {}

  // A plain error with the given text.
  static Error New(std::string message);

  bool ok() const { return impl_ == nullptr; }
  explicit operator bool() const { return impl_ != nullptr; }

  // The text; "<nil>" for an empty Error, as Go prints a nil error.
  std::string Message() const;

  // "message: cause"; empty when this error is empty.
  Error Wrap(std::string_view message) const;

  // One step down the chain (empty when there is none).
  Error Unwrap() const;
  std::vector<Error> UnwrapMulti() const;

  const ErrorImpl* get() const { return impl_.get(); }
  ErrorImpl* get() { return impl_.get(); }
  const std::shared_ptr<ErrorImpl>& impl() const { return impl_; }

  // Drops this error on purpose; the call site says why when that is not obvious.
  void IgnoreError() const {}

  // Identity comparison, as Go compares error values.
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<ErrorImpl> impl_;
};

// Go's errors.Is: target itself, or an error that declares itself equal to it, anywhere
// in the chain (single causes and every member of joined errors, depth first).
bool Is(const Error& err, const Error& target);

// Go's errors.As: the first error of the chain of dynamic type T, or nullptr.
template <typename T>
T* As(const Error& err);

// Go's errors.Join: drops empty errors; empty when nothing is left; the text is the
// members' texts joined by line feeds.
Error Join(std::vector<Error> errs);

// Go's fmt.Errorf("%s: %w", message, cause) in one step: "message: cause".
Error Wrap(const Error& cause, std::string_view message);

// An error whose text is given and whose causes are the given errors (the form Errorf
// builds: one cause unwraps singly, several unwrap as members).
Error WrapErrors(std::string message, std::vector<Error> causes);

// The platform error of an errno value, with the text strerror gives in lower case
// (as Go's syscall.Errno prints: "no such file or directory").
Error Errno(int code);
// The errno inside err's chain, or 0.
int ErrnoOf(const Error& err);

// Go's *PathError / *os.SyscallError: "op path: cause".
struct PathError : ErrorImpl {
  std::string op;
  std::string path;
  Error err;
  PathError(std::string o, std::string p, Error e) : op(std::move(o)), path(std::move(p)), err(std::move(e)) {}
  std::string Message() const override;
  Error Unwrap() const override { return err; }
};
Error NewPathError(std::string op, std::string path, Error err);
// PathError of the current errno.
Error PathErrno(std::string op, std::string path, int code);

// Common sentinels. Inline so that constants of other files that copy them at start-up
// always see them initialised.
inline const Error ErrEOF = Error::New("EOF");
inline const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
inline const Error ErrClosed = Error::New("use of closed network connection");
inline const Error ErrFileClosed = Error::New("file already closed");
inline const Error ErrNotExist = Error::New("file does not exist");
inline const Error ErrExist = Error::New("file already exists");
inline const Error ErrPermission = Error::New("permission denied");
inline const Error ErrInvalid = Error::New("invalid argument");

// os.IsNotExist-like test: errno ENOENT (directly or in a PathError) or ErrNotExist.
bool IsNotExist(const Error& err);

// ---- implementation of templates ----

namespace detail {
template <typename T>
T* AsWalk(const Error& err, int depth) {
  if (!err || depth > 10000) return nullptr;
  if (auto* p = dynamic_cast<T*>(const_cast<ErrorImpl*>(err.get()))) return p;
  auto members = err.UnwrapMulti();
  if (!members.empty()) {
    for (auto& m : members) {
      if (auto* p = AsWalk<T>(m, depth + 1)) return p;
    }
    return nullptr;
  }
  return AsWalk<T>(err.Unwrap(), depth + 1);
}
}  // namespace detail

template <typename T>
T* As(const Error& err) {
  static_assert(std::is_base_of_v<ErrorImpl, T>, "As needs an ErrorImpl type");
  return detail::AsWalk<T>(err, 0);
}

}  // namespace norvak::base
