// The engine-API response cache: a snapshot of the engine's answers to the common read calls,
// taken just before the resource saver pauses or stops the VM, so that the interface and the
// command line keep their answers without waking the engine.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/pkg/proxy/http.h"

namespace norvak::corehost::apicache {

// One recorded answer.
struct cachedResponse {
  ::norvak::httpclient::Header hdrs;
  std::string body;
};

struct imageCachedResponse {
  cachedResponse json;
  cachedResponse history;
};

// Reads one path of the VM's volume-contents service.
using VolumeContentsFetcher = std::function<base::Result<cachedResponse>(const base::Context&, const std::string&)>;

// The host name by which callers of the VM volume-contents proxy address the VM's services.
inline constexpr const char* kVMServicesHost = "vm.norvak.internal";

// A byte-keyed tree of ids that enumerates every key beginning with a prefix.
template <typename V>
class prefixTree {
 public:
  void Insert(std::string key, V value) { m_.insert_or_assign(std::move(key), std::move(value)); }
  // The values of the keys that begin with prefix, at most `limit` of them.
  std::vector<const V*> WithPrefix(std::string_view prefix, size_t limit) const {
    std::vector<const V*> out;
    for (auto it = m_.lower_bound(prefix); it != m_.end() && it->first.starts_with(prefix) && out.size() < limit; ++it)
      out.push_back(&it->second);
    return out;
  }
  void Clear() { m_.clear(); }

 private:
  std::map<std::string, V, std::less<>> m_;
};

class Cache {
 public:
  void SetNorvak(proxy::Handler norvak);
  void SetVolumeContents(VolumeContentsFetcher fetcher);
  base::Error Populate(const base::Context& ctx);
  void Invalidate();
  // True when it has written a complete answer (cached, or a 400/404).
  bool Lookup(proxy::ResponseWriter& w, const proxy::Request& r);
  // Whether Lookup could answer the call; depends only on the method, the path and the query.
  static bool IsCacheable(std::string_view method, std::string_view path, std::string_view rawQuery);

 private:
  struct snapshot {
    cachedResponse ping, version, info;
    cachedResponse listContainers;
    prefixTree<cachedResponse> inspectContainerByID;
    std::map<std::string, cachedResponse, std::less<>> inspectContainerByName;
    cachedResponse listVolumes;
    std::map<std::string, cachedResponse, std::less<>> inspectVolumeByName;
    cachedResponse listImages;
    std::map<std::string, imageCachedResponse, std::less<>> inspectImageByID;
    prefixTree<imageCachedResponse> inspectImageByIDPrefix;
    cachedResponse listNetworks;
    std::map<std::string, cachedResponse, std::less<>> inspectNetworkByName;
    prefixTree<cachedResponse> inspectNetworkByIDPrefix;
    cachedResponse listPlugins;
    std::map<std::string, cachedResponse, std::less<>> inspectPluginByName;
    prefixTree<cachedResponse> inspectPluginByIDPrefix;
    cachedResponse getVolumes;
    bool hasVolumeContents = false;
    bool hasPlugins = false;
  };
  // status: the engine's status, also when the recording failed.
  base::Result<cachedResponse> record(const base::Context& ctx, const std::string& method, const std::string& target,
                                      int* status = nullptr);
  base::Error fill(const base::Context& ctx, snapshot& s);

  std::mutex m_;
  proxy::Handler norvak_;
  VolumeContentsFetcher volumeContentsFetcher_;
  snapshot s_;
  bool populated_ = false;
};

// Lists as the engine writes them, decoded only for the ids and names the cache indexes; a
// list that does not decode is an error. Exposed for the fuzz target.
struct listedItem {
  std::string id;
  std::vector<std::string> names;  // containers: Names; others: the one Name
};
base::Result<std::vector<listedItem>> DecodeList(std::string_view kind, std::string_view body);

}  // namespace norvak::corehost::apicache
