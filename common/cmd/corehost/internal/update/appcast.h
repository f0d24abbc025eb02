// The maker's list of released builds (the appcast): fetching and decoding it, choosing the
// release this installation should update to, checking the release's operating-system
// condition and picking the full installer or the delta from the running build.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/describe.h"
#include "base/result.h"
#include "common/pkg/backend/update/update.h"
#include "common/pkg/httpclient/httpclient.h"
#include "common/pkg/system/system.h"

namespace norvak::corehost::update {

using backend::update::State;

struct Delta {
  std::string URL;
  std::string DeltaFrom;
  std::string Length;
};
BOOST_DESCRIBE_STRUCT(Delta, (), (URL, DeltaFrom, Length))

struct Artifact {
  std::string URL;
  std::string Length;
  std::string Type;
  // The full installer's SHA-256 in hexadecimal, optionally after "sha256:".
  std::string Checksum;
  std::vector<update::Delta> Deltas;
};
BOOST_DESCRIBE_STRUCT(Artifact, (), (URL, Length, Type, Checksum, Deltas))

struct Highlights {
  std::string Name;
  std::string Description;
};
BOOST_DESCRIBE_STRUCT(Highlights, (), (Name, Description))

struct Item {
  std::string Date;
  std::string Description;
  std::string PreviousBuild;
  std::string Visibility;
  std::string AppVersion;
  std::string BuildNumber;
  std::string MinOSVersion;
  std::vector<update::Highlights> Highlights;
  std::vector<Artifact> Artifacts;
};
BOOST_DESCRIBE_STRUCT(Item, (),
                      (Date, Description, PreviousBuild, Visibility, AppVersion, BuildNumber, MinOSVersion, Highlights,
                       Artifacts))

struct Appcast {
  std::string Version;
  std::vector<Item> Items;
};
BOOST_DESCRIBE_STRUCT(Appcast, (), (Version, Items))

// Keys in any letter case; unknown keys ignored.
base::Result<Appcast> ParseAppcast(std::string_view body);

// The running product: its build number and version.
struct Versions {
  std::string BuildNumber;
  std::string AppVersion;
};

// The error state of a failed check: "osNotSupported" for the OS error, else "updateError"
// with the prefix and the error's text.
State ErrorState(const std::string& prefix, const base::Error& err, const Versions& v, bool inAppUpdateDisabled);
extern const base::Error ErrOSNotSupported;
extern const base::Error ErrNoItems;

// Whether the host satisfies an appcast condition ("BuildNumber >= 22000 && EditionID != Core").
class HostSupport {
 public:
  explicit HostSupport(std::function<base::Result<system::OsInfo>()> info) : info(std::move(info)) {}
  base::Result<bool> IsOSSupported(const std::string& expression) const;

 private:
  std::function<base::Result<system::OsInfo>()> info;
};

// What the parser chose: the state and, for the full installer, its checksum.
struct Selection {
  State state;
  std::string checksum;
};

class Parser {
 public:
  Parser(HostSupport support, system::OsInfo host) : support(std::move(support)), host(std::move(host)) {}
  Selection Parse(const Appcast& appcast, const Versions& versions, bool acceptNewest, bool inAppUpdateDisabled) const;
  // The package type this host installs: "exe" except on Linux hosts.
  std::string findArtifact() const;

 private:
  base::Result<const Item*> findBestUpdate(const std::vector<Item>& items, int64_t currentBuild,
                                           bool acceptNewest) const;
  base::Result<const Item*> status(const std::vector<Item>& items, size_t index, int64_t currentBuild) const;

  HostSupport support;
  system::OsInfo host;
};

// Fetches the appcast: the override URL, else the default one (the staging host's with the
// flag). The URL used is returned with an error too.
class AppcastGetter {
 public:
  AppcastGetter(std::shared_ptr<::norvak::httpclient::RoundTripper> transport, std::string productionBase,
                std::string stagingBase, base::Duration timeout);
  struct Got {
    std::string url;
    base::Result<update::Appcast> appcast;
  };
  Got Get(const base::Context& ctx, const std::string& overrideURL, bool staging) const;

 private:
  ::norvak::httpclient::Client client;
  std::string productionBase;
  std::string stagingBase;
};

}  // namespace norvak::corehost::update
