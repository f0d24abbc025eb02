// The product's contexts in the user's command-line context store: one per engine kind, at this
// machine's engine pipe, made current at start, on an engine switch and on a reset.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json_types.h"
#include "base/result.h"
#include "cli/command/defaultcontext.h"
#include "cli/context/store/store.h"
#include "common/cmd/corehost/internal/app/reset.h"

namespace norvak::corehost::clicontext {

using Config = app::CliContextConfig;
// Metadata fields of a context that the product writes, each a JSON value.
using ExtraMeta = std::map<std::string, base::json::RawMessage>;

using cli::command::CadenzaMetadataKey;
using cli::command::CloudMetadataKey;

base::Error Ensure(const base::Context& ctx, const Config& config);
base::Error EnsureDesktopContextExists(const base::Context& ctx, const std::string& name, const std::string& host,
                                       ExtraMeta extra);
base::Result<std::string> Current();
base::Result<cli::context::store::Metadata> CurrentMeta();
base::Result<std::string> GetNorvakHost(std::string_view name);
base::Error Set(const base::Context& ctx, const std::string& name);
base::Result<std::string> CloudTypeByName(std::string_view name);
std::map<std::string, std::string> OtelMetadata();

// The desktop contexts have two writers, the engine's start and the telemetry manager, which
// follows the user's consent to analytics while corehost runs. Both read and write them under
// this lock, and once the manager has a consent it decides the start's "otel" entry too: a
// start that read the settings before the consent was withdrawn must not write the entry back.
std::unique_lock<std::mutex> LockDesktopContexts();
// With the lock held: the consent the manager follows from now on.
void SetOtelConsentLocked(bool consent);
// With the lock held: the same, unless the manager has already set one.
void SetOtelConsentIfUnsetLocked(bool consent);

// Runs op, and again every 200 ms for a second after its first failure, until it succeeds.
base::Error retry(const base::Context& ctx, std::string_view name, const std::function<base::Error()>& op,
                  base::Duration wait = std::chrono::milliseconds(200), base::Duration limit = std::chrono::seconds(1));

class Manager {
 public:
  virtual ~Manager() = default;
  virtual base::Error Ensure(const base::Context& ctx, const Config& config) = 0;
};
std::shared_ptr<Manager> NewManager();

}  // namespace norvak::corehost::clicontext
