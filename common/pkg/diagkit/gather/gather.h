// Gatherers: small objects that each know one source of diagnostics (a file, a command, an
// HTTP route, a service) and write what they find into the bundle, failures included.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "common/pkg/diagkit/store/store.h"
#include "common/pkg/logger/logger.h"

namespace norvak::diagkit::gather {

using store::ArchiveWriter;

class Gatherer {
 public:
  virtual ~Gatherer() = default;
  // Never fails to its caller: failures become error entries or log lines.
  virtual void Gather(const base::Context& ctx, ArchiveWriter& w) = 0;
  virtual std::string String() const = 0;
};
using GathererPtr = std::shared_ptr<Gatherer>;

class Gatherers : public std::vector<GathererPtr> {
 public:
  using std::vector<GathererPtr>::vector;
  // Runs every gatherer, four at a time in list order, until all have finished or ctx ends.
  // Gatherers still running when ctx ends go on in the background and keep w alive.
  void Gather(const base::Context& ctx, std::shared_ptr<ArchiveWriter> w) const;
};

// Appends the gatherers of more to list.
void Append(Gatherers& list, const Gatherers& more);

// Starts copying every line of the process logger into the diagnostics log. A program
// that writes bundles calls it once at start; the log then grows for the process's life.
void CaptureLog();
// The whole diagnostics log as one entry named name ("diagkit.log" when empty).
void LogWrite(ArchiveWriter& w, std::string_view name);

// The process logger with the field "type" set to kind.
logger::ComponentLogger Log(std::string_view kind = {});

// Marshal of the shared JSON encoder (two-space indent, final newline); "" on failure.
template <typename T>
std::string toJSON(const T& value);
std::string toJSONAny(const base::json::Any& value);

// Appends the folder the locator finds; on failure warns "Cannot find <what>:" and the error.
std::vector<std::string> appendDir(std::vector<std::string> list, const std::function<base::Result<std::string>()>& locator,
                                   std::string_view what);
// The text under key, or "" with a warning.
std::string getValue(const std::map<std::string, base::json::Any>& m, std::string_view key, std::string_view what);
// The parts joined with "-", every "/" then replaced by "-".
std::string noSlash(const std::vector<std::string>& parts);

// Runs jobs with `workers` workers; returns when all have run or ctx ends.
void runInParallel(const base::Context& ctx, int workers, std::vector<std::function<void(const base::Context&)>> jobs);

// The time text form of bundle records: "2006-01-02 15:04:05.999999999 -0700 MST", in the
// local zone or in UTC.
std::string TimeText(base::Time t, bool utc);

template <typename T>
std::string toJSON(const T& value) {
  auto out = base::json::MarshalIndent(value, "", "  ");
  if (!out.ok()) {
    Log().Warn(out.error());
    return "";
  }
  return out.value() + "\n";
}

}  // namespace norvak::diagkit::gather
