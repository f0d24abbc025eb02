// Error reports to the crash-report service: informational reports of handled errors (FYI),
// reports of errors that block the user (UserIsBlocked) and panics of IPC request handlers
// (PanicHandler), each enriched with the machine's and the program's state, grouped by a
// normalised message, sent once per 90 days, and redacted before it leaves the process.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/context.h"
#include "base/error.h"
#include "base/json_types.h"
#include "base/json_any.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::bugsnag {

using Any = base::json::Any;
// Tab name to key to value.
using MetaData = std::map<std::string, std::map<std::string, Any>>;

// Whether the backend or the engine is starting, and whether the engine ran before.
struct StartInfo {
  bool Starting = false;
  bool Restart = false;
};
using TabValue = std::variant<Any, StartInfo>;

// An error that carries report metadata of its own.
class errWithMetadata : public base::ErrorImpl {
 public:
  virtual MetaData BugsnagMetadata() const = 0;
};

inline constexpr std::string_view kDefaultNotifyEndpoint = "https://notify.bugsnag.com";

struct Options {
  // Where reports are posted; empty: the service's own.
  std::string endpoint;
  // The transport reports are sent through; null: the shared default.
  std::shared_ptr<httpclient::RoundTripper> transport;
  bool synchronous = false;
};

void StartBugsnag(const base::Context& ctx, Options options);
void Enable();
void Disable();
void EnableDevMode();
// A null value removes the tab.
void SetTabValue(const std::string& name, TabValue value);
std::pair<Any, bool> AddDimension(const std::string& name, Any value);
void RegisterDynamicTab(std::function<std::pair<std::string, TabValue>()> tab);

void FYI(const base::Error& err, const MetaData& metadata = {});
void UserIsBlocked(const base::Error& err, const MetaData& metadata = {});
// For the IPC servers: a panic of a request handler, with its stack.
void PanicHandler(const base::Error& err, const std::string& stack);

// Posts one report payload to the service at url; a refusal is an error.
base::Error PostReport(httpclient::Client& http, const std::string& url, const std::string& body);

// Waits until the reports handed over so far have been sent (tests, shutdown).
void Flush();
// Forgets the configuration and every tab (tests).
void ResetForTesting();

}  // namespace norvak::bugsnag
