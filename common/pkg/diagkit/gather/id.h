// The diagnostics identifier: the UUID that names a bundle for support and the moment it was
// gathered. Its text form names the bundle file and the uploaded object.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace norvak::diagkit::gather {

class ID {
 public:
  // The UUID in its canonical upper-case 8-4-4-4-12 form.
  std::string UUID() const;
  // The fourteen digits YYYYMMDDhhmmss, as created or parsed.
  const std::string& Date() const { return date_; }
  // UUID, "/", Date.
  std::string String() const;

 private:
  friend ID NewID();
  friend base::Result<ID> ParseID(std::string_view text);
  std::string date_;
  std::array<uint8_t, 16> uuid_{};
};

// A random (version 4) UUID and the current local time.
ID NewID();
base::Result<ID> ParseID(std::string_view text);

// The local time as the fourteen digits of an identifier.
std::string IDTimestamp(bool utc);

}  // namespace norvak::diagkit::gather
