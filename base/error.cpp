/*
 * Implements the error values and the walk through their causes. The factory functions choose a
 * concrete ErrorImpl, and Error forwards to it, with defaults for the empty case. Is descends
 * through Unwrap and UnwrapMulti, so what these return decides what callers can find in a chain.
 */
#include "base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace norvak::base {

Error ErrorImpl::Unwrap() const { return {}; }
std::vector<Error> ErrorImpl::UnwrapMulti() const { return {}; }
bool ErrorImpl::Is(const Error&) const { return false; }

namespace {

struct PlainError : ErrorImpl {
  std::string text;
  explicit PlainError(std::string t) : text(std::move(t)) {}
  std::string Message() const override { return text; }
};

// One cause is shown through Unwrap and several through UnwrapMulti, never both, so a walk has one
// route to follow.
struct WrappedError : ErrorImpl {
  std::string text;
  std::vector<Error> causes;
  WrappedError(std::string t, std::vector<Error> c) : text(std::move(t)), causes(std::move(c)) {}
  std::string Message() const override { return text; }
  Error Unwrap() const override { return causes.size() == 1 ? causes[0] : Error(); }
  std::vector<Error> UnwrapMulti() const override {
    return causes.size() > 1 ? causes : std::vector<Error>{};
  }
};

// Even a single member is given through UnwrapMulti, unlike in WrappedError.
struct JoinedError : ErrorImpl {
  std::vector<Error> errs;
  explicit JoinedError(std::vector<Error> e) : errs(std::move(e)) {}
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < errs.size(); ++i) {
      if (i) out += '\n';
      out += errs[i].Message();
    }
    return out;
  }
  std::vector<Error> UnwrapMulti() const override { return errs; }
};

struct ErrnoError : ErrorImpl {
  int code;
  explicit ErrnoError(int c) : code(c) {}
  std::string Message() const override {
    char buf[256];
    // This form of strerror_r returns the text, which may lie outside buf, so the returned pointer
    // must be used.
    const char* s = strerror_r(code, buf, sizeof buf);
    std::string text = s ? s : "errno " + std::to_string(code);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
  }
  bool Is(const Error& target) const override;
};

// The depth limit ends a walk through a chain that loops back on itself.
bool IsWalk(const Error& err, const Error& target, int depth) {
  if (!err || depth > 10000) return false;
  if (err == target) return true;
  if (err.get()->Is(target)) return true;
  auto members = err.UnwrapMulti();
  if (!members.empty()) {
    for (auto& m : members) {
      if (IsWalk(m, target, depth + 1)) return true;
    }
    return false;
  }
  return IsWalk(err.Unwrap(), target, depth + 1);
}

}  // namespace


// Two Errno(ENOENT) values are separate objects and do not match each other here; compare their
// codes with ErrnoOf.
bool ErrnoError::Is(const Error& target) const {
  // As Go's syscall.Errno: errno values match the portable sentinels.
  switch (code) {
    case ENOENT:
      return target == ErrNotExist;
    case EEXIST:
    case ENOTEMPTY:
      return target == ErrExist;
    case EACCES:
    case EPERM:
      return target == ErrPermission;
    default:
      return false;
  }
}

Error Error::New(std::string message) { return Error(std::make_shared<PlainError>(std::move(message))); }

std::string Error::Message() const { return impl_ ? impl_->Message() : "<nil>"; }

// The qualifier is needed because the member Wrap hides the free function.
Error Error::Wrap(std::string_view message) const { return base::Wrap(*this, message); }

Error Error::Unwrap() const { return impl_ ? impl_->Unwrap() : Error(); }

std::vector<Error> Error::UnwrapMulti() const { return impl_ ? impl_->UnwrapMulti() : std::vector<Error>{}; }

bool Is(const Error& err, const Error& target) {
  // An empty target matches only an empty err.
  if (!target) return !err;
  return IsWalk(err, target, 0);
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (auto& e : errs) {
    if (e) kept.push_back(std::move(e));
  }
  if (kept.empty()) return {};
  return Error(std::make_shared<JoinedError>(std::move(kept)));
}

// The cause's text is copied now, while the cause itself stays reachable through Unwrap.
Error Wrap(const Error& cause, std::string_view message) {
  if (!cause) return {};
  std::string text(message);
  text += ": ";
  text += cause.Message();
  return Error(std::make_shared<WrappedError>(std::move(text), std::vector<Error>{cause}));
}

// Unlike Join, this gives a non-empty error even when no cause is left.
Error WrapErrors(std::string message, std::vector<Error> causes) {
  std::vector<Error> kept;
  for (auto& c : causes) {
    if (c) kept.push_back(std::move(c));
  }
  return Error(std::make_shared<WrappedError>(std::move(message), std::move(kept)));
}

Error Errno(int code) { return Error(std::make_shared<ErrnoError>(code)); }

int ErrnoOf(const Error& err) {
  if (auto* e = As<ErrnoError>(err)) return e->code;
  return 0;
}

std::string PathError::Message() const { return op + " " + path + ": " + err.Message(); }

// An empty err is not filtered out: the result is still an error, its text ending in "<nil>".
Error NewPathError(std::string op, std::string path, Error err) {
  return Error(std::make_shared<PathError>(std::move(op), std::move(path), std::move(err)));
}

Error PathErrno(std::string op, std::string path, int code) {
  return NewPathError(std::move(op), std::move(path), Errno(code));
}

bool IsNotExist(const Error& err) {
  // Like os.IsNotExist: the error itself or the cause of a path error, no deeper.
  Error e = err;
  // Only one PathError is peeled off. A PathErrno with ENOENT passes, but after Wrap it gives
  // false here, while Is with ErrNotExist still finds it.
  if (auto* pe = dynamic_cast<const PathError*>(err.get())) e = pe->err;
  if (e == ErrNotExist) return true;
  if (auto* en = dynamic_cast<const ErrnoError*>(e.get())) return en->code == ENOENT;
  return false;
}

}  // namespace norvak::base
