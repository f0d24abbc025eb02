// HTTP header fields, shared by every HTTP layer of the program (this client, the IPC
// server and its client).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace norvak::httpclient {

// Header fields under their canonical keys ("Content-Type"), several values each.
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of the key, or "".
  std::string Get(std::string_view key) const;
  // All values of the key.
  std::vector<std::string> Values(std::string_view key) const;
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  bool Has(std::string_view key) const;
  bool empty() const { return map_.empty(); }
  const Map& entries() const { return map_; }

 private:
  Map map_;
};

}  // namespace norvak::httpclient
