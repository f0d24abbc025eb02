/*
 * Answers questions about the host by building a WQL filter, passing it to the manager's Query,
 * which fills typed records, and reducing those records to the answer. Texts from callers go
 * through QuoteValue before they enter a filter. Failures are wrapped by one shared helper with a
 * description of the query, and nothing is cached, so each call queries again.
 */
#include "common/pkg/windows/wmi/wmi.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/errordef/errordef.h"

namespace norvak::windows::wmi {
namespace {

// Built on first use; initialization of a function-local static is thread-safe.
const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("wmi", {});
  return h;
}

// Go's %v of a list of texts: "[a b]".
std::string list(const std::vector<std::string>& v) { return "[" + base::Join(v, " ") + "]"; }

// Renders rows for error texts, each in braces with its fields in declaration order, such as
// "[{a.exe 12 0 0 4096 20240131}]".
std::string processRows(const std::vector<Win32_Process>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    out.push_back(base::Sprintf("{%s %d %d %d %d %s}", r.Name, r.ProcessID, r.UserModeTime, r.KernelModeTime,
                                r.WorkingSetSize, r.CreationDate));
  }
  return list(out);
}

class wmiInfo : public WmiInfo {
 public:
  explicit wmiInfo(std::shared_ptr<WmiManager> manager) : manager_(std::move(manager)) {}

  base::Result<std::vector<Win32_ComputerSystem>> GetWin32ComputerSystem() override {
    std::vector<Win32_ComputerSystem> rows;
    if (auto err = manager_->Query(rows, "")) {
      return errs().Wrap(err, "querying the Win32ComputerSystem class over WMI");
    }
    return rows;
  }

  base::Result<bool> IsHyperVisorEnabled() override {
    auto rows = GetWin32ComputerSystem();
    if (!rows.ok()) return rows.error();
    // No row counts as no hypervisor, and the emptiness test must come first to protect the index.
    return !rows->empty() && (*rows)[0].HypervisorPresent;
  }

  base::Result<Win32_Process> GetWin32Process(const std::vector<std::string>& names) override {
    std::vector<std::string> terms;
    for (const auto& n : names) terms.push_back("Name = '" + QuoteValue(n) + "'");
    std::vector<Win32_Process> rows;
    // The names "a" and "b" give WHERE Name = 'a' OR Name = 'b', so one query covers them all.
    if (auto err = manager_->Query(rows, "WHERE " + base::Join(terms, " OR "))) {
      // Query appends rows as it decodes them, so the message can show those read before the
      // failure.
      return errs().Wrapf(err, "querying WMI process '%s' : unexpected result : %v", list(names), processRows(rows));
    }
    // The outer loop gives earlier names priority whatever order the rows came in. Among rows of
    // the same name the reverse search picks the last one, and the comparison is case-sensitive.
    // If nothing matches, the caller gets a default record with ProcessID 0, not an error.
    for (const auto& n : names) {
      auto it = std::find_if(rows.rbegin(), rows.rend(), [&](const Win32_Process& p) { return p.Name == n; });
      if (it != rows.rend()) return *it;
    }
    return Win32_Process{};
  }

  base::Result<Win32_Process> GetWin32ProcessByPID(uint32_t pid) override {
    std::vector<Win32_Process> rows;
    if (auto err = manager_->Query(rows, base::Sprintf("WHERE ProcessID = '%d'", pid))) {
      return errs().Wrapf(err, "querying WMI process '%d'", pid);
    }
    // Unlike the lookup by name, no match is an error here, as are several.
    if (rows.size() != 1) return errs().Errorf("querying WMI process '%d' : unexpected result : %v", pid, processRows(rows));
    return rows[0];
  }

  base::Partial<std::vector<Win32_OptionalFeature>> GetOptionalFeature(const std::string& pattern) override {
    std::string like = pattern;
    // LIKE uses % for any run of characters, so "Hyper*" is sent as 'Hyper%'.
    std::replace(like.begin(), like.end(), '*', '%');
    std::vector<Win32_OptionalFeature> rows;
    base::Error err = manager_->Query(rows, "WHERE Name LIKE '" + QuoteValue(like) + "'");
    return {rows, errs().Wrap(err, "querying the Win32OptionalFeature class over WMI")};
  }

  base::Result<bool> IsOptionalFeatureEnabled(const std::string& name) override {
    std::vector<Win32_OptionalFeature> rows;
    if (auto err = manager_->Query(rows, "WHERE Name = '" + QuoteValue(name) + "'")) {
      return errs().Wrap(err, "querying the Win32OptionalFeature class over WMI");
    }
    // A feature without a row is reported as not enabled, not as an error.
    return !rows.empty() && rows[0].InstallState == 1;
  }

  base::Result<Win32_Service> GetWin32Service(const std::string& name) override {
    std::vector<Win32_Service> rows;
    if (auto err = manager_->Query(rows, "WHERE Name = '" + QuoteValue(name) + "'")) {
      return errs().Wrap(err, "querying the Win32Service class over WMI");
    }
    return rows.empty() ? Win32_Service{} : rows[0];
  }

  base::Result<std::vector<Win32_NetworkAdapterConfiguration>> GetWin32NetworkAdapterConfiguration() override {
    std::vector<Win32_NetworkAdapterConfiguration> rows;
    if (auto err = manager_->Query(rows, "WHERE IPEnabled = 'TRUE'")) {
      return errs().Wrap(err, "querying the Win32NetworkAdapterConfiguration class over WMI");
    }
    return rows;
  }

 private:
  std::shared_ptr<WmiManager> manager_;
};

}  // namespace

// Turns O'Neil into O\'Neil and a\b into a\\b. Backslashes need escaping too, or one at the end of
// the value would escape the closing quote.
std::string QuoteValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The returned object shares ownership of the manager, keeping it alive as long as it is needed.
std::shared_ptr<WmiInfo> NewWmiInfo(std::shared_ptr<WmiManager> manager) {
  return std::make_shared<wmiInfo>(std::move(manager));
}

}  // namespace norvak::windows::wmi
