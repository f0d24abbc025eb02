// The option values of the container driver: memory sizes with binary units, the swap limit
// with its "-1", GPU requests, restart policies, key=value lists, and the engine's
// security-option texts.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "engineclient/api/types/container/hostconfig.h"

namespace norvak::buildplugin::driver::norvakcontainer {

namespace ctypes = engineclient::api::types::container;

class MemBytes {
 public:
  // A failure leaves -1.
  base::Error Set(std::string_view value);
  std::string String() const;
  std::string Type() const { return "bytes"; }
  int64_t Value() const { return v_; }
  // Only a JSON string of at least one character, read as Set reads it (not unescaped).
  base::Error UnmarshalJSON(std::string_view data);

 protected:
  int64_t v_ = 0;
};

// "-1" is unlimited swap.
class MemSwapBytes : public MemBytes {
 public:
  base::Error Set(std::string_view value);
};

// One request per successful Set.
class GpuOpts {
 public:
  base::Error Set(std::string_view value);
  const std::vector<ctypes::DeviceRequest>& Value() const { return requests_; }

 private:
  std::vector<ctypes::DeviceRequest> requests_;
};

base::Result<int64_t> parseCount(std::string_view s);

base::Result<ctypes::RestartPolicy> ParseRestartPolicy(std::string_view policy);

// Later keys win; a text without "=" is a key with the empty value.
std::map<std::string, std::string> ConvertKVStringsToMap(const std::vector<std::string>& values);

// size in the largest unit it reaches (dividing by base), printed with format ("%.4g%s").
std::string CustomSize(std::string_view format, double size, double base, const std::vector<std::string>& units);

struct KeyValue {
  std::string Key;
  std::string Value;
  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

struct SecurityOpt {
  std::string Name;
  std::vector<KeyValue> Options;
  friend bool operator==(const SecurityOpt&, const SecurityOpt&) = default;
};

base::Result<std::vector<SecurityOpt>> DecodeSecurityOptions(const std::vector<std::string>& opts);

}  // namespace norvak::buildplugin::driver::norvakcontainer
