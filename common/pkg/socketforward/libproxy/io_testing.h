// What a connection's Read or Write gave, as one value that the tests compare whole.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "platform/netconn/conn.h"

namespace norvak::socketforward::libproxy {

struct IO {
  size_t n = 0;
  base::Error err;
  IO() = default;
  IO(const base::Result<size_t>& r) : n(r.ok() ? *r : 0), err(r.ok() ? base::Error{} : r.error()) {}  // NOLINT
};

inline IO Put(netconn::Conn& c, std::string_view s) { return c.Write(s.data(), s.size()); }

}  // namespace norvak::socketforward::libproxy
