/*
 * Keeps a one-to-one mapping between message descriptors and URLs in two maps that mirror each
 * other. Registration fills both and lookups read one, all under the same mutex. Entries are not
 * removed, so a registered pair holds for the life of the process.
 */
#include "buildengine/util/typeurl/typeurl.h"

#include <map>
#include <mutex>

#include <google/protobuf/descriptor.h>

#include "base/format.h"
#include "base/no_destructor.h"

namespace norvak::buildengine::util::typeurl {

namespace {

struct Table {
  std::mutex mu;
  std::map<const google::protobuf::Descriptor*, std::string> urls;
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, const google::protobuf::Descriptor*, std::less<>> types;
};

// Built on first use and never destroyed, so it also works during static initialisation and at
// exit.
Table& Shared() {
  static base::NoDestructor<Table> table;
  return *table;
}

}  // namespace

base::Error Register(const google::protobuf::Descriptor* type, std::string_view url) {
  Table& t = Shared();
  std::lock_guard lock(t.mu);
  if (auto it = t.urls.find(type); it != t.urls.end()) {
    if (it->second == url) return {};
    return base::Errorf("typeurl: %s is already registered under %s", type->full_name(), it->second);
  }
  if (auto it = t.types.find(url); it != t.types.end()) {
    return base::Errorf("typeurl: %s is already taken by %s", std::string(url), it->second->full_name());
  }
  // Both conflict checks are done by now, so a refused registration changes neither map.
  t.urls.emplace(type, std::string(url));
  t.types.emplace(std::string(url), type);
  return {};
}

std::string URLOf(const google::protobuf::Descriptor* type) {
  Table& t = Shared();
  std::lock_guard lock(t.mu);
  auto it = t.urls.find(type);
  return it == t.urls.end() ? "" : it->second;
}

const google::protobuf::Descriptor* TypeOf(std::string_view url) {
  Table& t = Shared();
  std::lock_guard lock(t.mu);
  auto it = t.types.find(url);
  return it == t.types.end() ? nullptr : it->second;
}

}  // namespace norvak::buildengine::util::typeurl
