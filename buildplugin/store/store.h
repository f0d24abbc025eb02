// The user's builder instances, kept as files of the millctl configuration folder that the
// build command-line tools of the same user share: one JSON file per instance, the current
// instance of a command-line endpoint, each endpoint's default and each instance's last use.
// Every read and write happens inside a transaction that holds the store's file lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/describe.h"
#include "base/result.h"
#include "base/time.h"
#include "buildplugin/util/confutil/confutil.h"
#include "buildplugin/util/platformutil/platformutil.h"

namespace norvak::buildplugin::store {

using Platform = util::platformutil::Platform;

// One build-engine node of an instance.
struct Node {
  std::string Name;  // lower case
  std::string Endpoint;
  std::vector<Platform> Platforms;
  std::map<std::string, std::string> DriverOpts;
  std::vector<std::string> CraftmilldFlags;
  // The engine-daemon configuration ("craftmilld.toml") and the files it names, by name
  // relative to the engine's configuration folder.
  std::map<std::string, std::vector<uint8_t>> Files;

  Node Copy() const { return *this; }  // every member is a value: nothing is shared
};
BOOST_DESCRIBE_STRUCT(Node, (), (Name, Endpoint, Platforms, DriverOpts, CraftmilldFlags, Files))
NORVAK_TAGS(Node, {"CraftmilldFlags", R"(json:"Flags")"})

// One builder instance.
struct NodeGroup {
  std::string Name;  // as the user gave it; the file name is its lower-case form
  std::string Driver;
  std::vector<Node> Nodes;
  bool Dynamic = false;
  // Not stored: the instance stands for the command-line context of its name.
  bool NorvakContext = false;
  // Not stored: filled from the activity file when the instance is read.
  base::Time LastActivity{};

  // Changes or appends a node; on failure the file is untouched (the caller does not save).
  base::Error Update(const std::string& name, const std::string& endpoint, const std::vector<std::string>& platforms,
                     bool endpointsSet, bool actionAppend, const std::optional<std::vector<std::string>>& flags,
                     const std::string& configFile, const std::optional<std::map<std::string, std::string>>& driverOpts);
  base::Error Leave(const std::string& name);
  NodeGroup Copy() const;

 private:
  base::Error validateDuplicates(const std::string& endpoint, size_t index);
  std::string nextNodeName() const;
};
BOOST_DESCRIBE_STRUCT(NodeGroup, (), (Name, Driver, Nodes, Dynamic, NorvakContext, LastActivity))
NORVAK_TAGS(NodeGroup, {"NorvakContext", R"(json:"-")"}, {"LastActivity", R"(json:"-")"})

// The current-instance record of the file "current".
struct current {
  std::string Key;
  std::string Name;
  bool Global = false;
};
BOOST_DESCRIBE_STRUCT(current, (), (Key, Name, Global))

class Txn;
using TxnPtr = std::unique_ptr<Txn>;
using ReleaseFunc = std::function<void()>;

class Store {
 public:
  // Waits for the store's lock, held until release is called (or the transaction is dropped).
  base::Result<std::pair<TxnPtr, ReleaseFunc>> Txn() const;
  const util::confutil::Config& cfg() const { return cfg_; }

 private:
  friend base::Result<Store> New(const util::confutil::Config& cfg);
  explicit Store(util::confutil::Config cfg) : cfg_(std::move(cfg)) {}
  util::confutil::Config cfg_;
};

// Makes the store's folders in the configuration folder.
base::Result<Store> New(const util::confutil::Config& cfg);

class Txn {
 public:
  ~Txn();
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;

  // Every stored instance by name; entries whose file is gone are dropped from the folder.
  base::Result<std::vector<std::shared_ptr<NodeGroup>>> List();
  base::Result<std::shared_ptr<NodeGroup>> NodeGroupByName(const std::string& name);
  base::Error Save(const NodeGroup& ng);
  base::Error Remove(const std::string& name);
  base::Error SetCurrent(const std::string& key, const std::string& name, bool global, bool def);
  // The current instance of a command-line endpoint key; null when there is none.
  base::Result<std::shared_ptr<NodeGroup>> Current(const std::string& key);
  base::Error UpdateLastActivity(const NodeGroup& ng);
  base::Result<base::Time> GetLastActivity(const NodeGroup& ng);
  base::Error RemoveLastActivity(const std::string& name);

 private:
  friend class Store;
  Txn(const Store& s, int fd) : s_(s), fd_(fd) {}
  void release();
  base::Error reset(const std::string& key);
  std::string path(std::string_view folder, std::string_view name) const;
  // A file of one of the store's folders, opened in that folder: a listing reads two files per
  // instance, and each full path would be walked again.
  base::Result<std::string> read(std::string_view folder, std::string_view name, size_t limit = SIZE_MAX);

  Store s_;
  int fd_;
  struct folder {
    int fd = -1;
    std::string path;
  };
  folder instances_;
  folder activity_;
};

// A valid name is an ASCII letter and then letters, digits, ".", "-" or "_"; it comes back in
// lower case.
base::Result<std::string> ValidateName(const std::string& name);
bool IsErrInvalidName(const base::Error& err);

// A random instance name that no stored instance has.
base::Result<std::string> GenerateName(Txn& txn);

// An adjective and a surname joined by "_", with one digit appended when retry is above 0.
std::string GetRandomName(int retry);

// The file name of an endpoint key's default: its SHA-256 in hex, cut to 20 characters.
std::string keyHash(std::string_view key);

}  // namespace norvak::buildplugin::store
