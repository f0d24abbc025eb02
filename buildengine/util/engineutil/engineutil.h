// Small pieces that the engine client's packages share: which errors are internal, the
// context's log entry, random identifiers, the error of a reference that a source policy turned
// into no image, and the exporters' option vocabulary.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/regex.h"
#include "common/pkg/logger/logger.h"

namespace norvak::buildengine::util::engineutil {

// True when an error of err's chain carries the engine API's system marker. This program runs
// on Windows, whose table of operating-system error numbers that count as internal is empty.
bool IsInternal(const base::Error& err);
// Never true here: no listed error number carries the resource flag.
bool IsResourceExhausted(const base::Error& err);

// The default log entry, without fields.
const logger::ComponentLogger& L();
// The entry for ctx: L, with "traceID" and "spanID" when ctx carries a valid span.
logger::ComponentLogger GetLogger(const base::Context& ctx);
inline logger::ComponentLogger G(const base::Context& ctx) { return GetLogger(ctx); }

// 25 random characters of lower-case base 36.
std::string NewID();

struct ResolveToNonImageError : base::ErrorImpl {
  std::string Ref;
  std::string Updated;
  ResolveToNonImageError(std::string ref, std::string updated) : Ref(std::move(ref)), Updated(std::move(updated)) {}
  std::string Message() const override;
};

// The image exporter's option of the build's timestamp.
inline constexpr const char* kSourceDateEpoch = "source-date-epoch";
// "annotation[-type][[platform]].key" options of the exporters.
const base::Regexp& AnnotationOptionPattern();

}  // namespace norvak::buildengine::util::engineutil
