/*
 * Makes up names for new builder nodes. A candidate joins a fixed prefix, a UUID and a few random
 * digits, and is tried against the names of the builder's present nodes until one is free or the
 * attempts run out.
 */
#include "buildplugin/driver/kubernetes/util/util.h"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <algorithm>

namespace norvak::buildplugin::driver::kubernetes::util {

namespace {

constexpr int kAttempts = 6;

base::Result<std::string> randomName() {
  // "craftmill-" and a UUID of 36 characters, cut to 58, then 5 random hexadecimal digits.
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  unsigned char bytes[32];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return base::Errno(errno);
  static const char* hex = "0123456789abcdef";
  std::string suffix;
  for (unsigned char b : bytes) {
    suffix.push_back(hex[b >> 4]);
    suffix.push_back(hex[b & 15]);
  }
  std::string name = "craftmill-" + std::string(text) + "-";
  // The text is 10 + 36 + 1 = 47 characters here, so nothing is cut and the full name has 52. The
  // limit of 58 leaves room for the 5 digits within 63.
  if (name.size() > 58) name.resize(58);
  return name + suffix.substr(0, 5);
}

}  // namespace

base::Result<std::string> GenerateNodeName(const std::string& builderName, store::Txn& txn) {
  auto ng = txn.NodeGroupByName(builderName);
  // A failed lookup counts as having no builder, so the name is returned without a comparison.
  if (!ng.ok()) return randomName();
  for (int i = 0; i < kAttempts; i++) {
    auto name = randomName();
    if (!name.ok()) return name.error();
    const auto& nodes = (*ng)->Nodes;
    if (std::none_of(nodes.begin(), nodes.end(), [&](const store::Node& n) { return n.Name == *name; })) return name;
  }
  return base::Error::New("failed to generate random node name");
}

}  // namespace norvak::buildplugin::driver::kubernetes::util
