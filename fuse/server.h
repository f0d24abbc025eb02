// The FUSE server: reads the kernel's requests from the FUSE device, hands each to a raw
// file system and writes the reply. A handle's RELEASE runs only after every request
// still being served on that handle was answered.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "base/task.h"
#include "fuse/api.h"
#include "fuse/bufferpool.h"

namespace norvak::fuse {

struct MountOptions {
  bool AllowOther = false;
  std::vector<std::string> Options;
  int MaxBackground = 0;
  int MaxWrite = 0;
  int MaxReadAhead = 0;
  bool IgnoreSecurityLabels = false;
  bool RememberInodes = false;
  std::string FsName;
  std::string Name;
  bool SingleThreaded = false;
  bool DisableXAttrs = false;
  bool Debug = false;
  fuse::Logger Logger;
  bool EnableLocks = false;
  bool EnableSymlinkCaching = false;
  bool ExplicitDataCacheControl = false;
  bool SyncRead = false;
  bool DirectMount = false;
  bool DirectMountStrict = false;
  uintptr_t DirectMountFlags = 0;
  bool EnableAcl = false;
  bool DisableReadDirPlus = false;

  // The option list handed to fusermount, each entry escaped.
  std::vector<std::string> optionsStrings() const;
};

// The real user and group of the process.
Owner CurrentOwner();

struct request;
struct operationHandler;
struct retrieveCacheRequest;

// The buffers requests are read into, each (allocation, aligned start). Shared with the
// leases of WRITE data a file system still holds after its reply (RetainInput): such a
// buffer comes back here when its last holder lets go, even after the server has gone.
struct inputBuffers {
  std::mutex mu;
  std::vector<std::pair<uint8_t*, uint8_t*>> free;
  ~inputBuffers();
  void put(std::pair<uint8_t*, uint8_t*> b);
};

// Counts the requests in flight on one handle; its RELEASE waits for zero.
struct handleCounter {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  void add(int d);
  void wait();
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs the request loop until the file system is unmounted, then closes the device.
  void Serve();
  // Waits until every reader task has ended.
  void Wait();
  base::Error WaitMount();
  base::Error Unmount() { return Unmount(base::Context::Background()); }
  // ctx ends the pauses between the attempts of a busy mount; the last attempt's error is returned.
  base::Error Unmount(const base::Context& ctx);
  void RecordLatencies(LatencyMap* m);
  void SetDebug(bool on);
  std::string DebugData();
  InitIn KernelSettings();

  // Kernel cache notifications.
  Status InodeNotify(uint64_t node, int64_t off, int64_t length);
  Status EntryNotify(uint64_t parent, std::string_view name);
  Status DeleteNotify(uint64_t parent, uint64_t child, std::string_view name);
  Status InodeNotifyStoreCache(uint64_t node, int64_t offset, std::span<const uint8_t> data);
  std::pair<int, Status> InodeRetrieveCache(uint64_t node, int64_t offset, std::span<uint8_t> dest);

  const MountOptions& options() const { return opts; }
  const std::string& MountPoint() const { return mountPoint; }

 private:
  friend base::Result<std::unique_ptr<Server>> NewServer(RawFileSystem* fs, std::string mountPoint,
                                                         const MountOptions* opts);
  Server() = default;

  // Mounting.
  base::Result<int> mount();
  base::Result<int> mountDirect();
  base::Result<int> callFusermount();
  base::Error unmount();

  // Request loop.
  void startReader();
  void loop();
  std::pair<request*, Status> readRequest();
  void considerReadingAnother();
  Status handleRequest(request* req);
  void handleRequest2(request* req);
  Status handleRequest3(request* req);
  void returnRequest(request* req);
  Status write(request* req);
  Status systemWrite(request* req, size_t headerLen);
  base::Error trySplice(request* req, int fd, int64_t off, int64_t sz);
  std::span<uint8_t> allocOut(request* req, size_t size);
  request* newRequest();
  std::pair<uint8_t*, uint8_t*> allocReadBuffer();
  void logf(std::string_view line);
  void debugRequest(request* req);
  Status writeNotify(request* req);

  // The operation handlers reach the server's insides through this.
  friend struct ServerAccess;
  friend std::shared_ptr<const void> RetainInput(std::span<const uint8_t> data);

  std::string mountPoint;
  RawFileSystem* fileSystem = nullptr;
  std::mutex writeMu;
  int mountFd = -1;
  std::atomic<LatencyMap*> latencies{nullptr};
  MountOptions opts;
  int maxReaders = 0;
  BufferPool buffers;

  std::mutex reqPoolMu;
  std::vector<request*> reqPool;

  std::mutex fhWaitGroupM;
  std::map<uint64_t, std::shared_ptr<handleCounter>> fhWaitGroup;

  std::shared_ptr<inputBuffers> readPool = std::make_shared<inputBuffers>();
  size_t readBufferSize = 0;

  std::mutex reqMu;
  int reqReaders = 0;
  std::vector<request*> reqInflight;
  InitIn kernelSettings{};

  std::mutex retrieveMu;
  uint64_t retrieveNext = 0;
  std::map<uint64_t, retrieveCacheRequest*> retrieveTab;

  bool singleReader = false;
  std::atomic<bool> canSplice{false};

  std::mutex loopsMu;
  std::condition_variable loopsCv;
  int loops = 0;

  bool serving = false;
  base::Channel<base::Error> ready{1};
  std::mutex requestProcessingMu;

  // Reader tasks and deferred releases; joined when the server goes.
  std::mutex tasksMu;
  std::list<base::Task> tasks;
  std::atomic<bool> debug{false};
};

// Creates the server, mounts and answers the kernel's INIT before it returns. Serve must
// then run (once) for Unmount to return.
base::Result<std::unique_ptr<Server>> NewServer(RawFileSystem* fs, std::string mountPoint,
                                                const MountOptions* opts);

// Touches the hidden probe file of a mount so that the mount is known to answer.
base::Error pollHack(const std::string& mountPoint);

inline constexpr const char* pollHackName = ".vellum-epoll-hack";
inline constexpr uint64_t pollHackInode = ~uint64_t(0);

}  // namespace norvak::fuse
