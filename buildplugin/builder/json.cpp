// The JSON forms of builders and their nodes, as the user interface reads them.
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "buildplugin/builder/builder.h"
#include "buildplugin/util/platformutil/platformutil.h"

// The node's garbage-collection policies are written in the engine client's own record.
namespace norvak::buildengine::client {
BOOST_DESCRIBE_STRUCT(PruneInfo, (), (All, Filter, KeepDuration, ReservedSpace, MaxUsedSpace, MinFreeSpace))
}  // namespace norvak::buildengine::client

namespace norvak::buildplugin::builder {

namespace {

struct nodeJSON {
  std::string Name;
  std::string Endpoint;
  std::vector<std::string> Flags;
  std::map<std::string, std::string> DriverOpts;
  std::map<std::string, std::vector<uint8_t>> Files;
  std::string Status;
  std::map<std::string, std::string> ProxyConfig;
  std::string Version;
  std::string Err;
  std::vector<std::string> IDs;
  std::vector<std::string> Platforms;
  std::vector<buildengine::client::PruneInfo> GCPolicy;
  std::map<std::string, std::string> Labels;
};
BOOST_DESCRIBE_STRUCT(nodeJSON, (),
                      (Name, Endpoint, Flags, DriverOpts, Files, Status, ProxyConfig, Version, Err, IDs, Platforms,
                       GCPolicy, Labels))
NORVAK_TAGS(nodeJSON, {"Flags", R"(json:",omitempty")"}, {"DriverOpts", R"(json:",omitempty")"},
            {"Files", R"(json:",omitempty")"}, {"Status", R"(json:",omitempty")"},
            {"ProxyConfig", R"(json:",omitempty")"}, {"Version", R"(json:",omitempty")"},
            {"Err", R"(json:",omitempty")"}, {"IDs", R"(json:",omitempty")"}, {"Platforms", R"(json:",omitempty")"},
            {"GCPolicy", R"(json:",omitempty")"}, {"Labels", R"(json:",omitempty")"})

struct builderJSON {
  std::string Name;
  std::string Driver;
  std::string LastActivity;
  bool Dynamic = false;
  std::vector<nodeJSON> Nodes;
  std::string Err;
};
BOOST_DESCRIBE_STRUCT(builderJSON, (), (Name, Driver, LastActivity, Dynamic, Nodes, Err))
NORVAK_TAGS(builderJSON, {"Err", R"(json:",omitempty")"})

nodeJSON toJSON(const Node& n) {
  nodeJSON out{.Name = n.node.Name,
               .Endpoint = n.node.Endpoint,
               .Flags = n.node.CraftmilldFlags,
               .DriverOpts = n.node.DriverOpts,
               .Files = n.node.Files,
               .ProxyConfig = n.ProxyConfig,
               .Version = n.Version,
               .IDs = n.IDs,
               .Platforms = util::platformutil::Format(n.Platforms),
               .Labels = n.Labels};
  if (n.Err) {
    out.Status = "error";
    out.Err = std::string(base::TrimSpace(n.Err.Message()));
  } else if (n.DriverInfo) {
    out.Status = driver::StatusString(n.DriverInfo->Status);
  }
  out.GCPolicy = n.GCPolicy;
  return out;
}

}  // namespace

base::Result<std::string> Node::MarshalJSON() const { return base::json::Marshal(toJSON(*this)); }

base::Result<std::string> Builder::MarshalJSON() const {
  builderJSON out{.Name = ng_->Name,
                  .Driver = ng_->Driver,
                  // Never used: the zero time as the other tools of the folder write it.
                  .LastActivity = ng_->LastActivity == base::Time{} ? "0001-01-01T00:00:00Z"
                                                                    : base::FormatRFC3339Nano(ng_->LastActivity),
                  .Dynamic = ng_->Dynamic};
  for (const auto& n : nodes_) out.Nodes.push_back(toJSON(n));
  if (err_) out.Err = std::string(base::TrimSpace(err_.Message()));
  return base::json::Marshal(out);
}

}  // namespace norvak::buildplugin::builder
