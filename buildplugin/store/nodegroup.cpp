// An instance record's own edits, the name rule and the choice of a free random name.
#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "buildplugin/store/store.h"
#include "common/pkg/logger/logger.h"

namespace norvak::buildplugin::store {

namespace {

// Marks an error as a breach of the name rule by its type. The message passes through unchanged,
// and because base::As looks for the type, IsErrInvalidName still recognises the error after a
// caller has wrapped it.
struct errInvalidName : base::ErrorImpl {
  base::Error err;
  explicit errInvalidName(base::Error e) : err(std::move(e)) {}
  std::string Message() const override { return err.Message(); }
  base::Error Unwrap() const override { return err; }
};

// Plain ASCII ranges instead of std::isalpha, whose answer depends on the locale: the bytes of a
// letter such as "é" fail here and in isDigit.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// The result becomes a file name, so the rule also keeps it inside its folder: ".." fails on its
// first character and "a/b" at i = 1. An empty name fails before name[0] is looked at.
// Lower-casing makes "MyBuilder" and "mybuilder" one instance.
base::Result<std::string> ValidateName(const std::string& name) {
  bool ok = !name.empty() && isLetter(name[0]);
  for (size_t i = 1; ok && i < name.size(); ++i) {
    const char c = name[i];
    ok = isLetter(c) || isDigit(c) || c == '.' || c == '-' || c == '_';
  }
  if (!ok) {
    return base::Error(std::make_shared<errInvalidName>(base::Error::New(base::Sprintf(
        "invalid name %s, name needs to start with a letter and may not contain symbols, except ._-", name))));
  }
  return base::ToLower(name);
}

bool IsErrInvalidName(const base::Error& err) { return base::As<errInvalidName>(err) != nullptr; }

// Makes six tries, with i passed on as the retry number. A name that loads is taken and a
// not-exist error means it is free; another error, such as unreadable JSON, ends the search
// because that name may still have a file. Nothing is reserved: the caller has to save under the
// name within the same transaction.
base::Result<std::string> GenerateName(Txn& txn) {
  for (int i = 0; i < 6; ++i) {
    std::string name = GetRandomName(i);
    auto ng = txn.NodeGroupByName(name);
    if (ng.ok()) continue;
    if (base::IsNotExist(ng.error())) return name;
    return ng.error();
  }
  return base::Error::New("failed to generate random name");
}

// Carries over the stored fields only; NorvakContext and LastActivity start at their defaults in
// the copy.
NodeGroup NodeGroup::Copy() const {
  NodeGroup out;
  out.Name = Name;
  out.Driver = Driver;
  out.Dynamic = Dynamic;
  out.Nodes.reserve(Nodes.size());
  for (const auto& n : Nodes) out.Nodes.push_back(n.Copy());
  return out;
}

// Finds the lowest free number. With nodes builder0 and builder2, i = 0 is taken and i = 1 gives
// builder1. The comparison uses lower case because node names are stored that way: for group "Ab",
// "Ab0" has to match "ab0".
std::string NodeGroup::nextNodeName() const {
  for (int i = 0;; ++i) {
    std::string candidate = Name + std::to_string(i);
    const std::string lower = base::ToLower(candidate);
    if (std::none_of(Nodes.begin(), Nodes.end(), [&](const Node& n) { return n.Name == lower; })) return candidate;
  }
}

// Runs after the node at index is already in Nodes, so that node counts itself and only a count
// above 1 is a duplicate. The error returns before any platform is moved.
base::Error NodeGroup::validateDuplicates(const std::string& endpoint, size_t index) {
  if (std::count_if(Nodes.begin(), Nodes.end(), [&](const Node& n) { return n.Endpoint == endpoint; }) > 1) {
    return base::Errorf("invalid duplicate endpoint %s", endpoint);
  }
  // A platform belongs to one node: the node just added or changed takes it from the others.
  std::set<std::string> claimed;
  for (const auto& p : Nodes[index].Platforms) claimed.insert(util::platformutil::Key(p));
  for (size_t i = 0; i < Nodes.size(); ++i) {
    if (i == index) continue;
    auto& ps = Nodes[i].Platforms;
    ps.erase(std::remove_if(ps.begin(), ps.end(),
                            [&](const Platform& p) { return claimed.contains(util::platformutil::Key(p)); }),
             ps.end());
  }
  return {};
}

// A known name changes that node, even when actionAppend is set; an unknown or empty one appends.
// An empty group takes its first node without actionAppend.
base::Error NodeGroup::Update(const std::string& name, const std::string& endpoint,
                              const std::vector<std::string>& platforms, bool endpointsSet, bool actionAppend,
                              const std::optional<std::vector<std::string>>& flags, const std::string& configFile,
                              const std::optional<std::map<std::string, std::string>>& driverOpts) {
  if (Dynamic) return base::Error::New("dynamic node group does not support Update");
  auto it = std::find_if(Nodes.begin(), Nodes.end(), [&](const Node& n) { return n.Name == name; });
  const bool found = it != Nodes.end();
  if (!found && !actionAppend) {
    if (!Nodes.empty()) return base::Errorf("node %s not found, did you mean to append?", name);
    Nodes.clear();
  }
  // Platforms and configuration files are read before Nodes is touched, so a failure in either
  // leaves the group as it was.
  auto parsed = util::platformutil::Parse(platforms);
  if (!parsed.ok()) return parsed.error();
  std::map<std::string, std::vector<uint8_t>> files;
  if (!configFile.empty()) {
    auto loaded = util::confutil::LoadConfigFiles(configFile);
    if (!loaded.ok()) return loaded.error();
    for (auto& [fname, data] : *loaded) files[fname].assign(data.begin(), data.end());
  }
  if (found) {
    const size_t index = static_cast<size_t>(it - Nodes.begin());
    Node n = it->Copy();
    if (endpointsSet) n.Endpoint = endpoint;
    if (!parsed->empty()) n.Platforms = *parsed;
    // An absent optional keeps the old value while a present but empty one replaces it, so an
    // empty list clears the flags. Platforms have no such form: an empty list keeps them.
    if (flags) n.CraftmilldFlags = *flags;
    if (driverOpts) n.DriverOpts = *driverOpts;
    // Merged by name: files the node already had under other names stay.
    for (auto& [fname, data] : files) n.Files[fname] = std::move(data);
    if (endpointsSet || flags || driverOpts || !configFile.empty()) {
      logger::Component("buildplugin").Warn("new settings may not be used until builder is restarted");
    }
    Nodes[index] = std::move(n);
    return validateDuplicates(endpoint, index);
  }
  std::string nodeName = name.empty() ? nextNodeName() : name;
  auto lower = ValidateName(nodeName);
  if (!lower.ok()) return lower.error();
  Nodes.push_back(Node{.Name = *lower,
                       .Endpoint = endpoint,
                       .Platforms = std::move(*parsed),
                       .DriverOpts = driverOpts.value_or(std::map<std::string, std::string>{}),
                       .CraftmilldFlags = flags.value_or(std::vector<std::string>{}),
                       .Files = std::move(files)});
  return validateDuplicates(endpoint, Nodes.size() - 1);
}

base::Error NodeGroup::Leave(const std::string& name) {
  if (Dynamic) return base::Error::New("dynamic node group does not support Leave");
  auto it = std::find_if(Nodes.begin(), Nodes.end(), [&](const Node& n) { return n.Name == name; });
  if (it == Nodes.end()) return base::Errorf("node %q not found for %s", name, Name);
  if (Nodes.size() == 1) return base::Error::New("can not leave last node, do you want to rm instance instead?");
  Nodes.erase(it);
  return {};
}

}  // namespace norvak::buildplugin::store
