// One kernel request from the moment it is read to the moment its reply is written, and
// the operation table that says how each opcode is decoded, handled and answered.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuse/api.h"
#include "fuse/bufferpool.h"

namespace norvak::fuse {

class Server;
struct request;

enum : uint32_t {
  OP_LOOKUP = 1,
  OP_FORGET = 2,
  OP_GETATTR = 3,
  OP_SETATTR = 4,
  OP_READLINK = 5,
  OP_SYMLINK = 6,
  OP_MKNOD = 8,
  OP_MKDIR = 9,
  OP_UNLINK = 10,
  OP_RMDIR = 11,
  OP_RENAME = 12,
  OP_LINK = 13,
  OP_OPEN = 14,
  OP_READ = 15,
  OP_WRITE = 16,
  OP_STATFS = 17,
  OP_RELEASE = 18,
  OP_FSYNC = 20,
  OP_SETXATTR = 21,
  OP_GETXATTR = 22,
  OP_LISTXATTR = 23,
  OP_REMOVEXATTR = 24,
  OP_FLUSH = 25,
  OP_INIT = 26,
  OP_OPENDIR = 27,
  OP_READDIR = 28,
  OP_RELEASEDIR = 29,
  OP_FSYNCDIR = 30,
  OP_GETLK = 31,
  OP_SETLK = 32,
  OP_SETLKW = 33,
  OP_ACCESS = 34,
  OP_CREATE = 35,
  OP_INTERRUPT = 36,
  OP_BMAP = 37,
  OP_DESTROY = 38,
  OP_IOCTL = 39,
  OP_POLL = 40,
  OP_NOTIFY_REPLY = 41,
  OP_BATCH_FORGET = 42,
  OP_FALLOCATE = 43,
  OP_READDIRPLUS = 44,
  OP_RENAME2 = 45,
  OP_LSEEK = 46,
  OP_COPY_FILE_RANGE = 47,
  OP_SETUPMAPPING = 48,
  OP_REMOVEMAPPING = 49,
  OP_SYNCFS = 50,
  OP_TMPFILE = 51,
  // Internal codes of the notifications the server sends.
  OP_NOTIFY_INVAL_ENTRY = 100,
  OP_NOTIFY_INVAL_INODE = 101,
  OP_NOTIFY_STORE_CACHE = 102,
  OP_NOTIFY_RETRIEVE_CACHE = 103,
  OP_NOTIFY_DELETE = 104,
  OPCODE_COUNT = 105,
};

using handlerFunc = void (*)(Server*, request*);
using printFunc = std::string (*)(const void*);

struct operationHandler {
  std::string Name;
  handlerFunc Func = nullptr;
  size_t InputSize = 0;
  size_t OutputSize = 0;
  printFunc DecodeIn = nullptr;
  printFunc DecodeOut = nullptr;
  int FileNames = 0;
  bool FileNameOut = false;
};

// The row of an opcode, or nullptr for an opcode of 105 or more.
const operationHandler* getHandler(uint32_t opcode);
// The largest input record of the table (SETATTR's 128 bytes).
size_t maxInputSize();
// The name of an opcode for log lines ("unknown" outside the table).
std::string operationName(uint32_t opcode);

// Answers a request for the hidden probe file without the file system.
void doPollHackLookup(Server* s, request* req);

inline constexpr size_t outBufSize = 160;
inline constexpr size_t smallInputSize = 128;

// A cache retrieval waiting for the kernel's NOTIFY_REPLY.
struct retrieveCacheRequest {
  uint64_t nodeid = 0;
  uint64_t offset = 0;
  std::span<uint8_t> dest;
  size_t n = 0;
  Status st;
  CancelSignal ready;
};

struct request {
  int inflightIndex = 0;
  std::shared_ptr<CancelSignal> cancel = std::make_shared<CancelSignal>();
  bool interrupted = false;
  std::span<const uint8_t> inputBuf;
  const InHeader* inHeader = nullptr;
  const uint8_t* inData = nullptr;
  std::span<const uint8_t> arg;
  std::vector<std::string_view> filenames;
  Status status;
  std::span<const uint8_t> flatData;
  struct {
    int fd = -1;
    int64_t off = 0;
    int64_t sz = 0;
    bool set = false;
  } fdData;
  std::unique_ptr<ReadResult> readResult;
  std::chrono::steady_clock::time_point startTime;
  const operationHandler* handler = nullptr;
  // A private INIT row for old kernels, whose reply is shorter.
  std::unique_ptr<operationHandler> handlerCopy;
  std::pair<uint8_t*, uint8_t*> bufferPoolInputBuf{nullptr, nullptr};
  // Set once a file system retained the input (RetainInput): the buffer then goes back to
  // the pool with its last holder rather than with the request.
  std::shared_ptr<const void> inputLease;
  Buffer bufferPoolOutputBuf;
  alignas(8) uint8_t outBuf[outBufSize];
  alignas(8) uint8_t smallInputBuf[smallInputSize];

  template <typename T>
  const T* in() const {
    return reinterpret_cast<const T*>(inData);
  }
  // The reply record, just behind the reply header.
  template <typename T>
  T* out() {
    return reinterpret_cast<T*>(outBuf + sizeof(OutHeader));
  }
  size_t outputSize() const { return handler ? handler->OutputSize : 0; }
  void clear();
  // Decodes the input against the table; sets status on malformed input.
  void parse(size_t kernelMaxInput);
};

}  // namespace norvak::fuse
