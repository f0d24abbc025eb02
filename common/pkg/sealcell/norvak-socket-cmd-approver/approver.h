// Decides which engine-API commands a container that was handed the engine socket may issue,
// from the administrator's allow or deny list of command names.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/regex.h"
#include "base/result.h"
#include "common/pkg/proxy/http.h"

namespace norvak::sealcell::norvak_socket_cmd_approver {

// The isolation-mode fields of the flat settings that the approver reads.
struct Settings {
  bool Sealcell = false;
  std::string SealcellNorvakSocketCmdListType;
  std::vector<std::string> SealcellNorvakSocketCmdList;
};
// Reads the settings afresh; bound to the backend client's flat-settings call.
using SettingsGetter = std::function<base::Result<Settings>(const base::Context&)>;

// The HTTP methods and path patterns that make up one command.
class cmdMatcher {
 public:
  cmdMatcher(std::string_view methods, const std::vector<std::string>& paths);
  // Whether the canonical path, sent with method, is this command.
  bool match(std::string_view method, std::string_view path) const;

 private:
  std::vector<std::string> methods_;
  std::vector<base::Regexp> regex_;
};

class cmdMatcherTable {
 public:
  cmdMatcherTable();
  const cmdMatcher* getMatcher(const std::string& name) const;
  // Every name, sorted.
  std::vector<std::string> getCmdList() const;

 private:
  std::map<std::string, std::shared_ptr<const cmdMatcher>> table_;
};

// The forms of a request path that the engine may act on: the decoded path and the path as
// sent, each with its slashes collapsed, dot segments resolved and the API version prefix
// removed the way the routers remove it. Fails for a path that cannot be put in such a form.
base::Result<std::vector<std::string>> CanonicalPaths(const proxy::Request& r);

class NorvakSocketCmdApprover {
 public:
  explicit NorvakSocketCmdApprover(SettingsGetter settings) : settings_(std::move(settings)) {}

  // Builds the command table and logs the configuration; never fails.
  base::Error Init();
  // Empty when the request may go on, else the error that refuses it.
  base::Error IsAllowed(const proxy::Request& r) const;

  base::Error validateSettings() const;

 private:
  base::Error unsupportedCmdErr(std::string_view listType, std::string_view name) const;
  base::Error allowedCmdErr(std::string_view url, std::string_view listType,
                            const std::vector<std::string>& list) const;

  SettingsGetter settings_;
  std::mutex mu_;
  std::shared_ptr<const cmdMatcherTable> cmt_;
};

}  // namespace norvak::sealcell::norvak_socket_cmd_approver
