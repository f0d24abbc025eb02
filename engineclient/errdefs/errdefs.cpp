/*
 * Marks errors with a category by wrapping them, and tells which category an error has. Attaching
 * puts a wrapper on the outside; testing walks from the outermost error inwards and stops at the
 * first one with a category, so categories further in are hidden. FromStatusCode chooses the
 * wrapper from an HTTP status, and Join bundles errors into a list at which the walk ends. An
 * empty error stays empty when a category or a status is applied to it.
 */
#include "engineclient/errdefs/errdefs.h"

#include <memory>

#include "base/strings.h"

namespace norvak::engineclient::errdefs {
namespace {

// The cast goes sideways from the error's base to the category interface, so it depends on the
// object's real type. An empty error belongs to no category.
template <typename Category>
bool Implements(const base::Error& err) {
  return err && dynamic_cast<const Category*>(err.get()) != nullptr;
}

// Has to name each category interface: the walk in getImplementer would step past an error whose
// category is left out here, and its Is function could then report false.
bool AnyCategory(const base::Error& err) {
  return Implements<ErrNotFound>(err) || Implements<ErrInvalidParameter>(err) || Implements<ErrConflict>(err) ||
         Implements<ErrUnauthorized>(err) || Implements<ErrUnavailable>(err) || Implements<ErrForbidden>(err) ||
         Implements<ErrSystem>(err) || Implements<ErrNotModified>(err) || Implements<ErrNotImplemented>(err) ||
         Implements<ErrCancelled>(err) || Implements<ErrDeadline>(err) || Implements<ErrDataLoss>(err) ||
         Implements<ErrUnknown>(err);
}

// Looks at one error only, the one where the walk stopped. For NotFound around Conflict,
// IsConflict is therefore false.
template <typename Category>
bool Is(const base::Error& err) {
  return Implements<Category>(getImplementer(err));
}

// Returns the error itself when it is empty or already tests as this category, so repeated calls
// do not pile up wrappers. A different category inside does not prevent wrapping; the new one then
// hides it.
template <typename Category>
base::Error Attach(base::Error err) {
  if (!err || Is<Category>(err)) return err;
  return base::Error(std::make_shared<categorized<Category>>(std::move(err)));
}

}  // namespace

base::Error getImplementer(const base::Error& err) {
  base::Error e = err;
  // Bounded: a chain is finite, but a cycle built by mistake must not hang the caller.
  for (int depth = 0; e && depth < 10000; ++depth) {
    // Tested before going deeper, which is what makes the outermost category win.
    if (AnyCategory(e)) return e;
    base::Error next;
    // A Causer is followed through Cause alone; if that gives an empty error the walk ends here,
    // without trying Unwrap.
    if (auto* c = dynamic_cast<const Causer*>(e.get())) {
      next = c->Cause();
    } else if (e.UnwrapMulti().empty()) {
      // Taken only for an error without a list. For a list, next stays empty and the list itself
      // is returned, since no single member could speak for it.
      next = e.Unwrap();
    }
    if (!next) return e;
    e = next;
  }
  // Reached with an empty input or when the depth limit runs out.
  return e;
}

base::Error NotFound(base::Error err) { return Attach<ErrNotFound>(std::move(err)); }
base::Error InvalidParameter(base::Error err) { return Attach<ErrInvalidParameter>(std::move(err)); }
base::Error Conflict(base::Error err) { return Attach<ErrConflict>(std::move(err)); }
base::Error Unauthorized(base::Error err) { return Attach<ErrUnauthorized>(std::move(err)); }
base::Error Unavailable(base::Error err) { return Attach<ErrUnavailable>(std::move(err)); }
base::Error Forbidden(base::Error err) { return Attach<ErrForbidden>(std::move(err)); }
base::Error System(base::Error err) { return Attach<ErrSystem>(std::move(err)); }
base::Error NotModified(base::Error err) { return Attach<ErrNotModified>(std::move(err)); }
base::Error NotImplemented(base::Error err) { return Attach<ErrNotImplemented>(std::move(err)); }
base::Error Cancelled(base::Error err) { return Attach<ErrCancelled>(std::move(err)); }
base::Error Deadline(base::Error err) { return Attach<ErrDeadline>(std::move(err)); }
base::Error Unknown(base::Error err) { return Attach<ErrUnknown>(std::move(err)); }

bool IsNotFound(const base::Error& err) { return Is<ErrNotFound>(err); }
bool IsInvalidParameter(const base::Error& err) { return Is<ErrInvalidParameter>(err); }
bool IsConflict(const base::Error& err) { return Is<ErrConflict>(err); }
bool IsUnauthorized(const base::Error& err) { return Is<ErrUnauthorized>(err); }
bool IsUnavailable(const base::Error& err) { return Is<ErrUnavailable>(err); }
bool IsForbidden(const base::Error& err) { return Is<ErrForbidden>(err); }
bool IsSystem(const base::Error& err) { return Is<ErrSystem>(err); }
bool IsNotModified(const base::Error& err) { return Is<ErrNotModified>(err); }
bool IsNotImplemented(const base::Error& err) { return Is<ErrNotImplemented>(err); }
bool IsCancelled(const base::Error& err) { return Is<ErrCancelled>(err); }
bool IsDeadline(const base::Error& err) { return Is<ErrDeadline>(err); }
// No function here attaches data loss; an error tests as it when its own type derives from
// ErrDataLoss.
bool IsDataLoss(const base::Error& err) { return Is<ErrDataLoss>(err); }
bool IsUnknown(const base::Error& err) { return Is<ErrUnknown>(err); }

base::Error FromStatusCode(base::Error err, int status_code) {
  if (!err) return err;
  // Exact codes come before the ranges below; 304 would otherwise fall into the range that leaves
  // the error unchanged.
  switch (status_code) {
    case 304: return NotModified(std::move(err));
    case 400: return InvalidParameter(std::move(err));
    case 401: return Unauthorized(std::move(err));
    case 403: return Forbidden(std::move(err));
    case 404: return NotFound(std::move(err));
    case 409: return Conflict(std::move(err));
    case 500:
      // A failure that already says why the engine failed keeps that category.
      if (IsCancelled(err) || IsSystem(err) || IsUnknown(err) || IsDataLoss(err) || IsDeadline(err)) return err;
      // Other categories are covered: a not found error with status 500 tests as system
      // afterwards.
      return System(std::move(err));
    case 501: return NotImplemented(std::move(err));
    case 503: return Unavailable(std::move(err));
    default: break;
  }
  if (status_code >= 200 && status_code < 400) return err;
  if (status_code >= 400 && status_code < 500) return InvalidParameter(std::move(err));
  // Covers codes such as 502. The exception for status 500 does not apply here, so a cancelled
  // error becomes system.
  if (status_code >= 500 && status_code < 600) return System(std::move(err));
  // Left for codes below 200 or from 600 up, such as 101 or 0.
  return Unknown(std::move(err));
}

base::Error Join(std::vector<base::Error> errs) {
  std::vector<base::Error> kept;
  for (auto& e : errs) {
    if (e) kept.push_back(std::move(e));
  }
  if (kept.empty()) return {};
  // The list holds at least one error and no empty ones. A single error is wrapped too, so its
  // category is hidden from the Is functions.
  return base::Error(std::make_shared<joinError>(std::move(kept)));
}

std::string joinError::Message() const {
  if (errs_.size() == 1) return std::string(base::TrimSpace(errs_[0].Message()));
  std::string out;
  for (size_t i = 0; i < errs_.size(); ++i) {
    if (i > 0) out.append("\n");
    out.append("* ");
    // The tab follows each inner line break, so "a\nb" becomes "* a\n\tb" and b cannot be taken
    // for a new bullet.
    out.append(base::ReplaceAll(errs_[i].Message(), "\n", "\n\t"));
  }
  return out;
}

}  // namespace norvak::engineclient::errdefs
