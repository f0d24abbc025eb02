/*
 * Turns the text of driver options into typed values, and sizes back into text. Memory sizes go
 * through the engine client's size parser, with the swap limit adding one special value. GPU
 * requests are read as a CSV record whose fields may hold lists of their own, and are completed
 * with defaults once all fields are seen. Restart policies and security options are split by hand
 * at their separators, and malformed text comes back as an error.
 */
#include "buildplugin/driver/norvakcontainer/opts.h"

#include <set>

#include "base/atoi.h"
#include "base/csv.h"
#include "base/format.h"
#include "base/strings.h"
#include "engineclient/units/units.h"

namespace norvak::buildplugin::driver::norvakcontainer {

namespace {
// Position i stands for 1024 to the power i; the largest int64 is about 8 EiB.
const std::vector<std::string> kBinaryAbbrs = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
}  // namespace

base::Error MemBytes::Set(std::string_view value) {
  auto v = engineclient::units::RAMInBytes(value);
  v_ = v.ok() ? *v : -1;
  return v.ok() ? base::Error() : v.error();
}

// Zero is printed without a unit. 1536 gives "1.5KiB", and -1 is below the base, so it stays
// undivided as "-1B".
std::string MemBytes::String() const {
  if (v_ == 0) return "0";
  return CustomSize("%.4g%s", static_cast<double>(v_), 1024.0, kBinaryAbbrs);
}

base::Error MemBytes::UnmarshalJSON(std::string_view data) {
  // Text of the wrong shape, the empty string "" included, returns before v_ is touched, while a
  // quoted but unreadable size sets it to -1.
  if (data.size() <= 2 || data.front() != '"' || data.back() != '"') return base::Errorf("invalid size: %q", data);
  auto v = engineclient::units::RAMInBytes(data.substr(1, data.size() - 2));
  v_ = v.ok() ? *v : -1;
  return v.ok() ? base::Error() : v.error();
}

// Set is not virtual: this one hides the base's, so "-1" is accepted just when the call is made on
// a MemSwapBytes.
base::Error MemSwapBytes::Set(std::string_view value) {
  if (value == "-1") {
    v_ = -1;
    return {};
  }
  return MemBytes::Set(value);
}

base::Result<int64_t> parseCount(std::string_view s) {
  if (s == "all") return int64_t{-1};
  auto n = base::Atoi<int64_t>(s);
  if (!n.ok()) return base::Wrap(n.error(), "count must be an integer");
  return *n;
}

// The request is built locally and appended at the very end, so a failure leaves the earlier
// requests as they were.
base::Error GpuOpts::Set(std::string_view value) {
  // CSV quoting lets one field hold commas: "device=0,1",driver=x gives the fields device=0,1 and
  // driver=x.
  auto fields = base::ReadCSVRecord(value);
  if (!fields.ok()) return fields.error();
  ctypes::DeviceRequest req;
  std::set<std::string> seen;
  bool optionsSet = false;
  for (const auto& field : *fields) {
    const auto eq = field.find('=');
    const std::string key = field.substr(0, eq);
    const std::string val = eq == std::string::npos ? "" : field.substr(eq + 1);
    if (!seen.insert(key).second) return base::Errorf("gpu request key '%s' can be specified only once", key);
    if (eq == std::string::npos) {
      // A bare value is a count, so "2,count=1" is refused as a repeated count, and the default of
      // 1 below is not applied.
      seen.insert("count");
      auto n = parseCount(field);
      if (!n.ok()) return n.error();
      req.Count = *n;
      continue;
    }
    if (key == "count") {
      auto n = parseCount(val);
      if (!n.ok()) return n.error();
      req.Count = *n;
    } else if (key == "device") {
      req.DeviceIDs = base::Split(val, ",");
    } else if (key == "driver") {
      req.Driver = val;
    } else if (key == "options") {
      auto kv = base::ReadCSVRecord(val);
      if (!kv.ok()) return base::Wrap(kv.error(), "failed to read gpu options");
      req.Options = ConvertKVStringsToMap(*kv);
      optionsSet = true;
    } else if (key == "capabilities") {
      auto caps = base::Split(val, ",");
      // "gpu" is added to whatever is listed: capabilities=compute gives the single inner list
      // {compute, gpu}.
      caps.push_back("gpu");
      req.Capabilities = std::vector<std::vector<std::string>>{caps};
    } else {
      return base::Errorf("unexpected key '%s' in '%s'", key, field);
    }
  }
  // Naming devices already says how many are wanted, so the default count applies just when
  // neither count nor device was given.
  if (!seen.contains("count") && !req.DeviceIDs) req.Count = 1;
  if (!optionsSet) req.Options = std::map<std::string, std::string>();
  if (!req.Capabilities) req.Capabilities = std::vector<std::vector<std::string>>{{"gpu"}};
  requests_.push_back(std::move(req));
  return {};
}

base::Result<ctypes::RestartPolicy> ParseRestartPolicy(std::string_view policy) {
  ctypes::RestartPolicy p;
  if (policy.empty()) return p;
  const auto colon = policy.find(':');
  const std::string_view name = policy.substr(0, colon);
  if (colon != std::string_view::npos && name.empty()) {
    return base::Error::New("invalid restart policy format: no policy provided before colon");
  }
  // "on-failure:3" gives the name on-failure and 3 retries; with nothing after the colon the count
  // keeps its default.
  if (colon != std::string_view::npos && colon + 1 < policy.size()) {
    auto n = base::Atoi<int64_t>(policy.substr(colon + 1));
    if (!n.ok()) return base::Error::New("invalid restart policy format: maximum retry count must be an integer");
    p.MaximumRetryCount = *n;
  }
  p.Name = ctypes::RestartPolicyMode(std::string(name));
  return p;
}

std::map<std::string, std::string> ConvertKVStringsToMap(const std::vector<std::string>& values) {
  std::map<std::string, std::string> out;
  for (const auto& v : values) {
    // The first "=" splits, so "a=b=c" maps a to "b=c".
    const auto eq = v.find('=');
    out[v.substr(0, eq)] = eq == std::string::npos ? "" : v.substr(eq + 1);
  }
  return out;
}

std::string CustomSize(std::string_view format, double size, double base, const std::vector<std::string>& units) {
  size_t i = 0;
  // Stops at the last unit however large size still is; an empty list skips the loop, as 1 < 0 is
  // false.
  while (size >= base && i + 1 < units.size()) {
    size /= base;
    ++i;
  }
  return base::Sprintf(format, size, units.empty() ? "" : units[i]);
}

base::Result<std::vector<SecurityOpt>> DecodeSecurityOptions(const std::vector<std::string>& opts) {
  std::vector<SecurityOpt> out;
  for (const auto& text : opts) {
    SecurityOpt so;
    // Text without "=" is taken whole as the name. Otherwise each comma-separated part needs a key
    // and a value: "name=seccomp,profile=default" gives the name seccomp and the option
    // profile=default.
    if (text.find('=') == std::string::npos) {
      so.Name = text;
      out.push_back(std::move(so));
      continue;
    }
    for (const auto& part : base::Split(text, ",")) {
      const auto eq = part.find('=');
      if (eq == std::string::npos) return base::Errorf("invalid security option %q", part);
      const std::string key = part.substr(0, eq), value = part.substr(eq + 1);
      if (key.empty() || value.empty()) return base::Error::New("invalid empty security option");
      if (key == "name") {
        so.Name = value;
      } else {
        so.Options.push_back({key, value});
      }
    }
    out.push_back(std::move(so));
  }
  return out;
}

}  // namespace norvak::buildplugin::driver::norvakcontainer
