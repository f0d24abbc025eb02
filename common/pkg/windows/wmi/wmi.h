// The engine lifecycle's questions about the Windows host, each one WQL query against one WMI
// class whose rows are read into a small record named after the class.
//
// On this machine the WMI client is a stand-in: Win32_Process rows come from /proc, the other
// classes' rows from JSON files, one object per file, in the folder named after the class
// under NORVAK_WMI_DIR (else <ProgramData>/NorvakDesktop/wmi). With no files,
// Win32_ComputerSystem has one row whose hypervisor is present (the local VM runs here).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/error.h"
#include "base/json.h"
#include "base/partial.h"
#include "base/result.h"

namespace norvak::windows::wmi {

struct Win32_ComputerSystem {
  static constexpr const char* kClass = "Win32_ComputerSystem";
  bool HypervisorPresent = false;
};
BOOST_DESCRIBE_STRUCT(Win32_ComputerSystem, (), (HypervisorPresent))

struct Win32_Process {
  static constexpr const char* kClass = "Win32_Process";
  std::string Name;
  uint32_t ProcessID = 0;
  uint64_t UserModeTime = 0;    // 100 ns units
  uint64_t KernelModeTime = 0;  // 100 ns units
  uint64_t WorkingSetSize = 0;  // bytes
  std::string CreationDate;     // WMI date-time, such as 20240131123456.123456+060
};
BOOST_DESCRIBE_STRUCT(Win32_Process, (), (Name, ProcessID, UserModeTime, KernelModeTime, WorkingSetSize, CreationDate))

// 1 means enabled.
using InstallState = uint32_t;

struct Win32_OptionalFeature {
  static constexpr const char* kClass = "Win32_OptionalFeature";
  std::string Name;
  wmi::InstallState InstallState = 0;
};
BOOST_DESCRIBE_STRUCT(Win32_OptionalFeature, (), (Name, InstallState))

struct Win32_Service {
  static constexpr const char* kClass = "Win32_Service";
  std::string Name;
  std::string State;
};
BOOST_DESCRIBE_STRUCT(Win32_Service, (), (Name, State))

struct Win32_NetworkAdapterConfiguration {
  static constexpr const char* kClass = "Win32_NetworkAdapterConfiguration";
  bool IPEnabled = false;
  std::vector<std::string> IPAddress;
  std::vector<std::string> DefaultIPGateway;
  uint32_t IPConnectionMetric = 0;
};
BOOST_DESCRIBE_STRUCT(Win32_NetworkAdapterConfiguration, (), (IPEnabled, IPAddress, DefaultIPGateway, IPConnectionMetric))

// Runs WQL texts; each row comes back as the JSON text of an object of its properties.
class WmiManager {
 public:
  virtual ~WmiManager() = default;
  virtual base::Result<std::vector<std::string>> Run(const std::string& wql) = 0;

  // "SELECT <T's fields> FROM <first class name, else T's class> <filter>", rows read into dst.
  template <typename T>
  base::Error Query(std::vector<T>& dst, const std::string& filter, const std::vector<std::string>& classNames = {}) {
    std::string fields;
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto m) {
      fields += (fields.empty() ? "" : ", ") + std::string(m.name);
    });
    auto rows = Run("SELECT " + fields + " FROM " + (classNames.empty() ? std::string(T::kClass) : classNames[0]) +
                    " " + filter);
    if (!rows.ok()) return rows.error();
    for (const std::string& row : *rows) {
      T rec;
      if (auto err = base::json::Unmarshal(row, rec)) return err;
      dst.push_back(std::move(rec));
    }
    return {};
  }
};

// The stand-in client of this machine.
std::shared_ptr<WmiManager> NewWmiManager();
// The folder of its row files; the stand-ins of Windows services keep their rows there.
std::string StandInDir();

class WmiInfo {
 public:
  virtual ~WmiInfo() = default;
  virtual base::Result<std::vector<Win32_ComputerSystem>> GetWin32ComputerSystem() = 0;
  virtual base::Result<bool> IsHyperVisorEnabled() = 0;
  // The row of the first name (in the given order) that runs.
  virtual base::Result<Win32_Process> GetWin32Process(const std::vector<std::string>& names) = 0;
  virtual base::Result<Win32_Process> GetWin32ProcessByPID(uint32_t pid) = 0;
  // "*" in the pattern matches any run of characters. On failure, the rows read so far come
  // back with the error.
  virtual base::Partial<std::vector<Win32_OptionalFeature>> GetOptionalFeature(const std::string& pattern) = 0;
  virtual base::Result<bool> IsOptionalFeatureEnabled(const std::string& name) = 0;
  // An empty record when there is no such service.
  virtual base::Result<Win32_Service> GetWin32Service(const std::string& name) = 0;
  virtual base::Result<std::vector<Win32_NetworkAdapterConfiguration>> GetWin32NetworkAdapterConfiguration() = 0;
};

std::shared_ptr<WmiInfo> NewWmiInfo(std::shared_ptr<WmiManager> manager);

// The text between single quotes of a filter: quotes and backslashes escaped.
std::string QuoteValue(std::string_view v);

}  // namespace norvak::windows::wmi
