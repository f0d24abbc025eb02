// Fills the image cache two ways: an event indexer that follows the engine's image events and
// indexes new images in the background, and a request processor that indexes the images the
// UI asks for, newest request first, while the askers wait.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/channel_watch.h"
#include "base/context.h"
#include "base/describe.h"
#include "base/error.h"
#include "base/json_extern.h"
#include "base/result.h"
#include "base/task.h"
#include "engineclient/client/client.h"
#include "osmason/pkg/common/container-filesystem/datastructures/datastructures.h"

namespace norvak::osmason::common::containerfs::worker {

using datastructures::Cache;
using datastructures::FileInfo;
using datastructures::Image;

struct RequestResult {
  bool CacheHit = false;
  std::map<std::string, FileInfo> Files;
};
BOOST_DESCRIBE_STRUCT(RequestResult, (), (CacheHit, Files))
NORVAK_TAGS(RequestResult, {"CacheHit", R"(json:"cacheHit")"}, {"Files", R"(json:"files")"})

struct ImageEvent {
  std::string action;
  std::string id;
};

// What the workers need of the engine.
class ImageClient {
 public:
  virtual ~ImageClient() = default;
  // The engine's image events until ctx ends; nullopt with the error that ended them.
  virtual base::Error Events(const base::Context& ctx, const std::function<void(const ImageEvent&)>& on) = 0;
  virtual base::Result<std::shared_ptr<const Image>> Get(const std::string& id) = 0;
  virtual base::Result<std::vector<std::string>> List(const base::Context& ctx) = 0;
};
std::shared_ptr<ImageClient> NewImageClient(engineclient::client::ClientPtr client);

class EventIndexer {
 public:
  EventIndexer(std::shared_ptr<ImageClient> client, std::shared_ptr<Cache> cache, size_t queueRoom,
               base::Duration engineRetryTimeout = std::chrono::seconds(120));
  ~EventIndexer();

 private:
  base::Error listen(const base::Context& ctx);
  void processItem(const std::string& id);
  std::shared_ptr<ImageClient> client_;
  std::shared_ptr<Cache> cache_;
  base::Channel<std::string> queue_;
  base::Duration engineRetryTimeout_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  // The listener reads the engine's event stream, which waits in a read of its own.
  base::Task listener_;
  base::ChannelWatch worker_;
};

class RequestProcessor {
 public:
  RequestProcessor(std::shared_ptr<ImageClient> client, std::shared_ptr<Cache> cache, size_t stackSize);
  ~RequestProcessor();
  struct Answer {
    std::shared_ptr<const Image> image;
    bool cacheHit = false;
    base::Error err;
  };
  Answer RequestImage(const base::Context& ctx, const std::string& id);

 private:
  using Wake = std::shared_ptr<base::Channel<int>>;
  void requestItem(const std::string& id);
  void processItem(const std::string& id);
  base::ChannelWatch::Next work();
  void broadcast();
  std::shared_ptr<ImageClient> client_;
  std::shared_ptr<Cache> cache_;
  datastructures::Stack stack_;
  base::Channel<int> notifyWorker_{1};
  base::Channel<int> publish_{0};
  base::Channel<Wake> subscribe_{0}, unsubscribe_{0};
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::ChannelWatch worker_;
  // A thread of its own: the worker and the requests, themselves on workers of the pool, wait in
  // their sends until it has taken them.
  base::Task broadcaster_;
};

class ImageStorage {
 public:
  explicit ImageStorage(std::shared_ptr<ImageClient> client);
  base::Result<RequestResult> GetFiles(const base::Context& ctx, const std::string& id,
                                       const std::vector<std::string>& paths);

 private:
  std::shared_ptr<Cache> cache_;
  EventIndexer eventIndexer_;
  RequestProcessor requestProcessor_;
};
std::unique_ptr<ImageStorage> NewImageStorage(engineclient::client::ClientPtr client);

}  // namespace norvak::osmason::common::containerfs::worker

NORVAK_JSON_EXTERN(norvak::osmason::common::containerfs::worker::RequestResult);
