// The identifier of one backend run, carried by every usage event of that run.
#pragma once

#include <string>

namespace norvak::corehost::session {

class Session {
 public:
  // The random (version 4) UUID in its 36-character text form.
  const std::string& ID() const { return id; }

 private:
  friend Session New();
  explicit Session(std::string id) : id(std::move(id)) {}
  std::string id;
};

// A session with a fresh identifier. A system whose random source fails stops the process:
// identifiers that might repeat across runs would merge their usage.
Session New();

}  // namespace norvak::corehost::session
