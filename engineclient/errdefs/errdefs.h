// Error categories of the engine client. A category is attached by wrapping an error in a
// marker type that keeps its text and cause; only the outermost category of a chain counts.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace norvak::engineclient::errdefs {

// The category interfaces: an error type belongs to a category by deriving from its interface.
struct ErrNotFound { virtual ~ErrNotFound() = default; virtual void NotFound() const {} };
struct ErrInvalidParameter { virtual ~ErrInvalidParameter() = default; virtual void InvalidParameter() const {} };
struct ErrConflict { virtual ~ErrConflict() = default; virtual void Conflict() const {} };
struct ErrUnauthorized { virtual ~ErrUnauthorized() = default; virtual void Unauthorized() const {} };
struct ErrUnavailable { virtual ~ErrUnavailable() = default; virtual void Unavailable() const {} };
struct ErrForbidden { virtual ~ErrForbidden() = default; virtual void Forbidden() const {} };
struct ErrSystem { virtual ~ErrSystem() = default; virtual void System() const {} };
struct ErrNotModified { virtual ~ErrNotModified() = default; virtual void NotModified() const {} };
struct ErrNotImplemented { virtual ~ErrNotImplemented() = default; virtual void NotImplemented() const {} };
struct ErrCancelled { virtual ~ErrCancelled() = default; virtual void Cancelled() const {} };
struct ErrDeadline { virtual ~ErrDeadline() = default; virtual void DeadlineExceeded() const {} };
struct ErrDataLoss { virtual ~ErrDataLoss() = default; virtual void DataLoss() const {} };
struct ErrUnknown { virtual ~ErrUnknown() = default; virtual void Unknown() const {} };

// Errors that name the error beneath them with Cause (tried before Unwrap in the walk).
struct Causer {
  virtual ~Causer() = default;
  virtual base::Error Cause() const = 0;
};

// The wrapper of one category: the wrapped error's text, unchanged, and its cause.
template <typename Category>
class categorized final : public base::ErrorImpl, public Causer, public Category {
 public:
  explicit categorized(base::Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  base::Error Unwrap() const override { return err_; }
  base::Error Cause() const override { return err_; }

 private:
  base::Error err_;
};
using errNotFound = categorized<ErrNotFound>;
using errInvalidParameter = categorized<ErrInvalidParameter>;
using errConflict = categorized<ErrConflict>;
using errUnauthorized = categorized<ErrUnauthorized>;
using errUnavailable = categorized<ErrUnavailable>;
using errForbidden = categorized<ErrForbidden>;
using errSystem = categorized<ErrSystem>;
using errNotModified = categorized<ErrNotModified>;
using errNotImplemented = categorized<ErrNotImplemented>;
using errCancelled = categorized<ErrCancelled>;
using errDeadline = categorized<ErrDeadline>;
using errUnknown = categorized<ErrUnknown>;

// The first error of the chain that belongs to a category, or the last error reached.
base::Error getImplementer(const base::Error& err);

base::Error NotFound(base::Error err);
base::Error InvalidParameter(base::Error err);
base::Error Conflict(base::Error err);
base::Error Unauthorized(base::Error err);
base::Error Unavailable(base::Error err);
base::Error Forbidden(base::Error err);
base::Error System(base::Error err);
base::Error NotModified(base::Error err);
base::Error NotImplemented(base::Error err);
base::Error Cancelled(base::Error err);
base::Error Deadline(base::Error err);
base::Error Unknown(base::Error err);

bool IsNotFound(const base::Error& err);
bool IsInvalidParameter(const base::Error& err);
bool IsConflict(const base::Error& err);
bool IsUnauthorized(const base::Error& err);
bool IsUnavailable(const base::Error& err);
bool IsForbidden(const base::Error& err);
bool IsSystem(const base::Error& err);
bool IsNotModified(const base::Error& err);
bool IsNotImplemented(const base::Error& err);
bool IsCancelled(const base::Error& err);
bool IsDeadline(const base::Error& err);
bool IsDataLoss(const base::Error& err);
bool IsUnknown(const base::Error& err);

// The error with the category of an HTTP status.
base::Error FromStatusCode(base::Error err, int status_code);

// Several validation failures as one error: none when all are empty. One error reads as its
// text; several as "* " bullets, continuation lines indented under their bullet.
base::Error Join(std::vector<base::Error> errs);

class joinError : public base::ErrorImpl {
 public:
  explicit joinError(std::vector<base::Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override;
  std::vector<base::Error> UnwrapMulti() const override { return errs_; }

 private:
  std::vector<base::Error> errs_;
};

}  // namespace norvak::engineclient::errdefs
