/*
 * Runs the request loop on the FUSE device: a thread reads a request, then parses, handles and
 * answers it, while another reader is started if nobody is left reading. Request records and
 * buffers are pooled and go back after the reply, unless the input was retained or the request
 * interrupted. A release waits in a task of its own until earlier requests on its handle are
 * answered. Replies leave as a plain write, as header and payload together, or through pipes when
 * the data sits in a file descriptor.
 */
#include "fuse/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/panic.h"
#include "base/strings.h"
#include "fuse/request.h"
#include "fuse/splice/pair.h"

namespace norvak::fuse {

// The waiter cares for zero alone, so other changes wake nobody. With two reads in flight the
// count goes 2, 1, 0 and the last step notifies.
void handleCounter::add(int d) {
  std::lock_guard lock(mu);
  count += d;
  if (count == 0) cv.notify_all();
}

void handleCounter::wait() {
  std::unique_lock lock(mu);
  cv.wait(lock, [this] { return count == 0; });
}

inputBuffers::~inputBuffers() {
  // The first pointer is the start of the allocation; the second is the aligned address inside it
  // and must not be passed to delete.
  for (auto& b : free) delete[] b.first;
}

void inputBuffers::put(std::pair<uint8_t*, uint8_t*> b) {
  std::lock_guard lock(mu);
  free.push_back(b);
}

namespace {

// The request whose handler runs on this thread, for RetainInput.
thread_local request* servedRequest = nullptr;
thread_local Server* servingServer = nullptr;

}  // namespace

Server::~Server() {
  {
    std::lock_guard lock(tasksMu);
    for (auto& t : tasks) t.Join();
    tasks.clear();
  }
  if (mountFd >= 0) ::close(mountFd);
  for (request* r : reqPool) {
    buffers.FreeBuffer(r->bufferPoolOutputBuf);
    delete r;
  }
}

void Server::logf(std::string_view line) { opts.Logger(line); }

void Server::SetDebug(bool on) {
  debug = on;
  opts.Debug = on;
}

void Server::RecordLatencies(LatencyMap* m) { latencies = m; }

std::string Server::DebugData() {
  std::lock_guard lock(reqMu);
  return fmt::format("readers: {}", reqReaders);
}

InitIn Server::KernelSettings() {
  std::lock_guard lock(reqMu);
  return kernelSettings;
}

// Runs a reader on the calling thread and returns when serving has ended. The order matters: the
// loops end first, so no new request arrives; then the tasks are joined, since a release still
// writes its reply; then the device is closed. A second call panics.
void Server::Serve() {
  if (serving) base::ThrowPanic("Serve() must only be called once, you have called it a second time");
  serving = true;
  loop();
  {
    std::unique_lock lock(loopsMu);
    loopsCv.wait(lock, [this] { return loops == 0; });
  }
  // Deferred releases answer on the device too: they end before it is closed.
  {
    std::lock_guard lock(tasksMu);
    for (auto& t : tasks) t.Join();
    tasks.clear();
  }
  {
    std::lock_guard lock(writeMu);
    ::close(mountFd);
    mountFd = -1;
  }
  // The table is emptied under the lock and the waiters are woken outside it. n and st are set
  // before Fire, because a waiter may read them as soon as it wakes.
  std::map<uint64_t, retrieveCacheRequest*> pending;
  {
    std::lock_guard lock(retrieveMu);
    pending.swap(retrieveTab);
  }
  for (auto& [unique, r] : pending) {
    r->n = 0;
    r->st = ENODEV;
    r->ready.Fire();
  }
}

void Server::Wait() {
  std::unique_lock lock(loopsMu);
  loopsCv.wait(lock, [this] { return loops == 0; });
}

void Server::startReader() {
  std::lock_guard lock(tasksMu);
  tasks.remove_if([](base::Task& t) { return t.Finished(); });
  tasks.emplace_back("fuse-reader", [this] { loop(); });
}

// Called before a handler runs, so that a slow one does not leave the device unread. loops is
// raised here and not in the new thread: otherwise the current loop could end first, bring it to 0
// and let Serve close the device under the starting reader.
void Server::considerReadingAnother() {
  bool start = false;
  {
    std::lock_guard lock(reqMu);
    if (!singleReader && reqReaders <= 0) {
      std::lock_guard l(loopsMu);
      loops++;
      start = true;
    }
  }
  if (start) startReader();
}

// ENOENT means the request was gone before it could be read, so the loop tries again. ENODEV is
// the normal end after an unmount. A null request with OK says that enough threads are reading,
// and ends this one.
void Server::loop() {
  for (;;) {
    auto [req, st] = readRequest();
    if (st == ENOENT) continue;
    if (st == ENODEV) {
      if (debug) logf("received ENODEV (unmount request), thread exiting");
      break;
    }
    if (!st.Ok()) {
      logf(fmt::format("Failed to read from fuse conn: {}", st.String()));
      break;
    }
    if (req == nullptr) break;
    (void)handleRequest(req);
  }
  std::lock_guard lock(loopsMu);
  if (--loops == 0) loopsCv.notify_all();
}

request* Server::newRequest() {
  {
    std::lock_guard lock(reqPoolMu);
    if (!reqPool.empty()) {
      request* r = reqPool.back();
      reqPool.pop_back();
      return r;
    }
  }
  return new request();
}

std::pair<uint8_t*, uint8_t*> Server::allocReadBuffer() {
  {
    std::lock_guard lock(readPool->mu);
    if (!readPool->free.empty()) {
      auto b = readPool->free.back();
      readPool->free.pop_back();
      return b;
    }
  }
  // Placed so that a WRITE's payload, behind the 80 bytes of header and record, starts on
  // a 512-byte boundary.
  uint8_t* base = new uint8_t[readBufferSize + 512];
  // The shift lies between 1 and 512, which the extra 512 bytes pay for. With base at 4096, addr
  // is 4176 and the shift 432, so the payload starts at 4096 + 432 + 80 = 4608, which is 9 * 512.
  uintptr_t addr = reinterpret_cast<uintptr_t>(base) + 80;
  size_t shift = 512 - addr % 512;
  return {base, base + shift};
}

// reqReaders counts the threads now reading. Once raised, it must be lowered on every way out,
// because considerReadingAnother starts a reader only when it is back at 0.
std::pair<request*, Status> Server::readRequest() {
  {
    std::lock_guard lock(reqMu);
    if (reqReaders > maxReaders) return {nullptr, OK};
    reqReaders++;
  }
  request* req = newRequest();
  auto buf = allocReadBuffer();
  auto giveBack = [this](request* r, std::pair<uint8_t*, uint8_t*> b) {
    {
      std::lock_guard lock(reqPoolMu);
      reqPool.push_back(r);
    }
    readPool->put(b);
  };
  ssize_t n;
  do {
    n = ::read(mountFd, buf.second, readBufferSize);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // errno is saved before the cleanup, which could overwrite it.
    Status st = errno;
    giveBack(req, buf);
    std::lock_guard lock(reqMu);
    reqReaders--;
    return {nullptr, st};
  }
  if (latencies.load() != nullptr) req->startTime = std::chrono::steady_clock::now();
  // A request of 127 bytes is copied into the record and its large buffer is pooled again at once;
  // from 128 bytes on, the buffer stays with the request and nothing is copied.
  bool kept = n >= ssize_t(smallInputSize);
  if (kept) {
    req->inputBuf = {buf.second, size_t(n)};
    req->bufferPoolInputBuf = buf;
  } else {
    std::memcpy(req->smallInputBuf, buf.second, size_t(n));
    req->inputBuf = {req->smallInputBuf, size_t(n)};
  }
  {
    std::lock_guard lock(reqMu);
    if (size_t(n) < sizeof(InHeader)) {
      StandardLogger()(fmt::format("Short read for input header: {}",
                                   base::Quote(std::string_view(reinterpret_cast<const char*>(req->inputBuf.data()),
                                                                req->inputBuf.size()))));
      reqReaders--;
      req->clear();
      req->bufferPoolInputBuf = {nullptr, nullptr};
      giveBack(req, buf);
      return {nullptr, EINVAL};
    }
    req->inHeader = reinterpret_cast<const InHeader*>(req->inputBuf.data());
    req->inflightIndex = int(reqInflight.size());
    reqInflight.push_back(req);
    reqReaders--;
  }
  if (!kept) readPool->put(buf);
  return {req, OK};
}

namespace {

// The handle a request works on, for ordering its handle's RELEASE behind it.
std::optional<uint64_t> requestFh(const request* r) {
  // The cases below cast the input record, so it must exist and have passed parsing. A request
  // without a handle is not counted, and no release waits for it.
  if (r->handler == nullptr || !r->status.Ok() || r->handler->InputSize == 0) return std::nullopt;
  switch (r->inHeader->Opcode) {
    case OP_READ:
    case OP_READDIR:
    case OP_READDIRPLUS: return r->in<ReadIn>()->Fh;
    case OP_WRITE: return r->in<WriteIn>()->Fh;
    case OP_FLUSH: return r->in<FlushIn>()->Fh;
    case OP_RELEASE:
    case OP_RELEASEDIR: return r->in<ReleaseIn>()->Fh;
    case OP_GETATTR: return r->in<GetAttrIn>()->Fh();
    case OP_SETATTR: {
      auto [fh, ok] = r->in<SetAttrIn>()->GetFh();
      if (ok) return fh;
      return std::nullopt;
    }
    case OP_GETLK:
    case OP_SETLK:
    case OP_SETLKW: return r->in<LkIn>()->Fh;
    case OP_FALLOCATE: return r->in<FallocateIn>()->Fh;
    case OP_LSEEK: return r->in<LseekIn>()->Fh;
    case OP_COPY_FILE_RANGE: return r->in<CopyFileRangeIn>()->FhIn;
    default: return std::nullopt;
  }
}

}  // namespace

// An OPEN adds a counter for its new handle before the reply is written, since the kernel may use
// the handle as soon as it sees the reply. Later requests on that handle raise the counter while
// they run, and RELEASE waits for it to reach zero.
Status Server::handleRequest(request* req) {
  std::unique_lock<std::mutex> single;
  if (opts.SingleThreaded) single = std::unique_lock(requestProcessingMu);
  req->parse(readBufferSize);
  if (req->handler == nullptr) req->status = ENOSYS;
  if (req->status.Ok() && debug) debugRequest(req);
  uint32_t opcode = req->inHeader->Opcode;

  if (opcode == OP_OPEN) {
    considerReadingAnother();
    handleRequest2(req);
    // Only a successful OPEN yields a handle; a failed one must not displace the entry of
    // a live handle that happens to have the same number.
    if (req->status.Ok() && req->handler->DecodeOut != nullptr) {
      uint64_t fh = req->out<OpenOut>()->Fh;
      std::lock_guard lock(fhWaitGroupM);
      fhWaitGroup[fh] = std::make_shared<handleCounter>();
    }
    return handleRequest3(req);
  }

  std::shared_ptr<handleCounter> counter;
  bool isRelease = opcode == OP_RELEASE;
  if (auto fh = requestFh(req)) {
    // Finding and raising the counter under one lock means that a RELEASE either sees this request
    // counted or has already removed the entry. Removal also lets a later OPEN reuse the number
    // with a counter of its own.
    std::lock_guard lock(fhWaitGroupM);
    auto it = fhWaitGroup.find(*fh);
    if (it != fhWaitGroup.end()) {
      counter = it->second;
      if (isRelease) {
        fhWaitGroup.erase(it);
      } else {
        counter->add(1);
      }
    }
  }
  // Waiting here would block a reader thread, so a task takes over req. It holds the counter
  // itself, as the map has let go of it.
  if (isRelease && counter) {
    considerReadingAnother();
    std::lock_guard lock(tasksMu);
    tasks.remove_if([](base::Task& t) { return t.Finished(); });
    tasks.emplace_back("fuse-release", [this, req, counter] {
      counter->wait();
      handleRequest2(req);
      (void)handleRequest3(req);
    });
    return OK;
  }
  considerReadingAnother();
  handleRequest2(req);
  Status st = handleRequest3(req);
  // Lowered after the reply is written, so the release is handled once the answers before it are
  // out. req has been given back by now and must not be touched.
  if (counter) counter->add(-1);
  return st;
}

void Server::handleRequest2(request* req) {
  const InHeader* h = req->inHeader;
  if (h->NodeId == pollHackInode ||
      (h->NodeId == 1 && !req->filenames.empty() && req->filenames[0] == pollHackName)) {
    doPollHackLookup(this, req);
    return;
  }
  if (!req->status.Ok()) return;
  if (req->handler != nullptr && req->handler->Func != nullptr) {
    struct Serving {
      Serving(Server* s, request* r) { servingServer = s, servedRequest = r; }
      ~Serving() { servingServer = nullptr, servedRequest = nullptr; }
    } serving(this, req);
    req->handler->Func(this, req);
    return;
  }
  logf(fmt::format("Unimplemented opcode {}", operationName(h->Opcode)));
  req->status = ENOSYS;
}

Status Server::handleRequest3(request* req) {
  uint32_t opcode = req->inHeader->Opcode;
  Status st = write(req);
  // ENOENT from the device means the kernel no longer waits for this answer. That is ordinary for
  // INTERRUPT and RELEASE, so it is logged only in debug mode.
  if (!st.Ok() && (debug || !(st == ENOENT && (opcode == OP_INTERRUPT || opcode == OP_RELEASE)))) {
    logf(fmt::format("writer: Write/Writev failed, err: {}. opcode: {}", st.String(), operationName(opcode)));
  }
  returnRequest(req);
  return st;
}

void Server::returnRequest(request* req) {
  bool interrupted;
  {
    std::lock_guard lock(reqMu);
    // The last entry fills the gap, which avoids a search: with three requests at 0, 1 and 2,
    // removing the first moves the third to 0 and updates its index. The flag is read under the
    // same lock.
    int idx = req->inflightIndex;
    request* last = reqInflight.back();
    reqInflight[size_t(idx)] = last;
    last->inflightIndex = idx;
    reqInflight.pop_back();
    interrupted = req->interrupted;
  }
  if (LatencyMap* l = latencies.load()) {
    l->Add(operationName(req->inHeader->Opcode), std::chrono::steady_clock::now() - req->startTime);
  }
  auto inBuf = req->bufferPoolInputBuf;
  // A retained input goes back to the pool with its last holder.
  if (req->inputLease) {
    // If nobody else holds the lease, this puts the buffer into the pool at once. inBuf is then
    // cleared so that the buffer is not freed or pooled a second time.
    req->inputLease.reset();
    inBuf = {nullptr, nullptr};
  }
  if (interrupted) {
    // Its cancel signal has fired for good; the record is not reused.
    delete[] req->bufferPoolOutputBuf.ptr;
    delete[] inBuf.first;
    delete req;
    return;
  }
  buffers.FreeBuffer(req->bufferPoolOutputBuf);
  req->bufferPoolOutputBuf = {};
  req->clear();
  req->bufferPoolInputBuf = {nullptr, nullptr};
  if (inBuf.first != nullptr) readPool->put(inBuf);
  std::lock_guard lock(reqPoolMu);
  reqPool.push_back(req);
}

// Lets a file system keep input beyond its handler without copying. It works on the handler's own
// thread and for data inside a pooled buffer; requests under 128 bytes live in the record and give
// null, as does empty data. Repeated calls share one lease, and the last holder returns the
// buffer.
std::shared_ptr<const void> RetainInput(std::span<const uint8_t> data) {
  request* req = servedRequest;
  if (req == nullptr || req->bufferPoolInputBuf.first == nullptr || data.empty()) return nullptr;
  const uint8_t* begin = req->inputBuf.data();
  if (data.data() < begin || data.data() + data.size() > begin + req->inputBuf.size()) return nullptr;
  if (!req->inputLease) {
    auto buf = req->bufferPoolInputBuf;
    req->inputLease = std::shared_ptr<const void>(
        buf.second, [pool = servingServer->readPool, buf](const void*) { pool->put(buf); });
  }
  return req->inputLease;
}

std::span<uint8_t> Server::allocOut(request* req, size_t size) {
  if (req->bufferPoolOutputBuf.cap < size || !req->bufferPoolOutputBuf) {
    buffers.FreeBuffer(req->bufferPoolOutputBuf);
    req->bufferPoolOutputBuf = buffers.AllocBuffer(size);
  } else {
    req->bufferPoolOutputBuf.len = size;
  }
  return req->bufferPoolOutputBuf.span();
}

namespace {

// Returns the bytes to send from outBuf, without the payload that Length includes. With a 16-byte
// header, no record and 4096 payload bytes, Length is 4112 and the result 16. A positive status is
// an error and drops the record.
size_t serializeHeader(request* req, size_t payloadLen) {
  size_t recLen = (req->status.Ok() || req->status < 0) ? req->outputSize() : 0;
  uint32_t op = req->inHeader->Opcode;
  // A size of 0 asks how large the value is, and the record answers that. Otherwise the payload
  // follows the header directly.
  if ((op == OP_GETXATTR || op == OP_LISTXATTR) && req->inData != nullptr && req->in<GetXAttrIn>()->Size != 0) {
    recLen = 0;
  }
  auto* o = reinterpret_cast<OutHeader*>(req->outBuf);
  o->Unique = req->inHeader->Unique;
  o->Error = -int32_t(req->status);
  o->Length = uint32_t(sizeof(OutHeader) + recLen + payloadLen);
  return sizeof(OutHeader) + recLen;
}

std::string quoteShort(std::span<const uint8_t> data) {
  std::string_view s(reinterpret_cast<const char*>(data.data()), std::min<size_t>(8, data.size()));
  return base::Quote(s) + (data.size() > 8 ? "..." : "");
}

}  // namespace

void Server::debugRequest(request* req) {
  std::string in;
  if (req->handler && req->handler->DecodeIn && req->inData) in = req->handler->DecodeIn(req->inData) + " ";
  std::string payload;
  if (!req->filenames.empty()) {
    payload = "[";
    for (size_t i = 0; i < req->filenames.size(); i++) payload += (i ? " " : "") + base::Quote(req->filenames[i]);
    payload += "]";
  } else if (!req->arg.empty()) {
    payload = quoteShort(req->arg);
  }
  if (!req->arg.empty()) payload += fmt::format(" {}b", req->arg.size());
  logf(fmt::format("rx {}: {} n{} {}{} p{}", req->inHeader->Unique, operationName(req->inHeader->Opcode),
                   req->inHeader->NodeId, in, payload, req->inHeader->Caller.Pid));
}

Status Server::write(request* req) {
  uint32_t op = req->inHeader->Opcode;
  // The kernel waits for no reply to the forgets and to NOTIFY_REPLY. A handled INTERRUPT is
  // silent too, while a failed one, such as ENOSYS, is answered.
  if (op == OP_FORGET || op == OP_NOTIFY_REPLY || op == OP_BATCH_FORGET || (op == OP_INTERRUPT && req->status.Ok())) {
    return OK;
  }
  size_t payloadLen = req->fdData.set ? size_t(req->fdData.sz) : req->flatData.size();
  size_t hdrLen = serializeHeader(req, payloadLen);
  if (debug) {
    std::string extra;
    if (req->handler && req->handler->DecodeOut && hdrLen > sizeof(OutHeader)) {
      std::string rec = req->handler->DecodeOut(req->outBuf + sizeof(OutHeader));
      if (rec.size() > 1024) rec = rec.substr(0, 1024) + " ...trimmed";
      extra = ", " + rec;
    }
    if (payloadLen > 0) {
      if (req->handler && req->handler->FileNameOut) {
        std::string_view n(reinterpret_cast<const char*>(req->flatData.data()), req->flatData.size());
        while (!n.empty() && n.back() == '\0') n.remove_suffix(1);
        extra += " " + base::Quote(n);
      } else {
        extra += fmt::format(" {}b data{}", payloadLen, req->fdData.set ? " (fd data)" : " " + quoteShort(req->flatData));
      }
      if (extra.rfind(", ", 0) != 0) extra = "," + extra;
    }
    logf(fmt::format("tx {}:     {}{}", req->inHeader->Unique, req->status.String(), extra));
  }
  return systemWrite(req, hdrLen);
}

// Done is called after the last use of the data on each path, because the payload may still belong
// to readResult until then.
Status Server::systemWrite(request* req, size_t hdrLen) {
  if (!req->fdData.set && req->flatData.empty()) {
    ssize_t n;
    do {
      n = ::write(mountFd, req->outBuf, hdrLen);
    } while (n < 0 && errno == EINTR);
    if (req->readResult) req->readResult->Done();
    return n < 0 ? Status(errno) : OK;
  }
  if (req->fdData.set) {
    // A reply that no pipe of this system can hold (a whole 1 MiB read where pipes are
    // limited to 1 MiB: the header and the page of slack do not fit) is copied without a
    // try, which the kernel would refuse on every read and the log would repeat each time.
    bool fits = int64_t(hdrLen) + req->fdData.sz + int64_t(PageSize()) <= int64_t(splice::MaxPipeSize());
    if (canSplice && fits) {
      base::Error err = trySplice(req, req->fdData.fd, req->fdData.off, req->fdData.sz);
      if (!err) {
        req->readResult->Done();
        return OK;
      }
      logf("trySplice:" + err.Message());
    }
    // The read may give fewer bytes than announced, or fail, so payload, status and header are all
    // set again from its result.
    std::span<uint8_t> buf = allocOut(req, size_t(req->fdData.sz));
    auto [data, st] = req->readResult->Bytes(buf);
    req->flatData = data;
    req->status = st;
    hdrLen = serializeHeader(req, data.size());
  }
  struct iovec iov[2] = {{req->outBuf, hdrLen}, {const_cast<uint8_t*>(req->flatData.data()), req->flatData.size()}};
  ssize_t n;
  do {
    n = ::writev(mountFd, iov, req->flatData.empty() ? 1 : 2);
  } while (n < 0 && errno == EINTR);
  Status st = n < 0 ? Status(errno) : OK;
  if (req->readResult) req->readResult->Done();
  return st;
}

// Sends file data without copying it through user memory. The header must come first but needs the
// real data length, so the data is loaded into one pipe, the header is written to a second, and
// the data is moved in behind it. The device then gets the whole reply from that pipe. On an error
// the caller copies instead.
base::Error Server::trySplice(request* req, int fd, int64_t off, int64_t sz) {
  auto a = splice::Pool().get();
  if (!a.ok()) return a.error();
  struct Back {
    splice::Pair* p;
    ~Back() { splice::Done(p); }
  } backA{*a};
  // A pipe holds data by pages, and an unaligned range touches one more than its size suggests:
  // 4096 bytes from offset 100 lie on two pages.
  NORVAK_RETURN_IF_ERROR((*a)->Grow(int(sz + int64_t(PageSize()))));
  auto loaded = (*a)->LoadFromAt(fd, int(sz), off);
  if (!loaded.ok()) return loaded.error();
  int n = int(*loaded);
  auto b = splice::Pool().get();
  if (!b.ok()) return b.error();
  Back backB{*b};
  // Built from the count really loaded: if 4096 bytes were wanted but the file ended after 100,
  // Length is 116 with a 16-byte header and no record.
  size_t hdrLen = serializeHeader(req, size_t(n));
  NORVAK_RETURN_IF_ERROR((*b)->Grow(n + int(hdrLen) + int(PageSize())));
  auto w = (*b)->Write(req->outBuf, hdrLen);
  if (!w.ok()) return w.error();
  if (*w < hdrLen) return base::Error::New(fmt::format("Short write into splice: wrote {}, want {}", *w, hdrLen));
  if (n > 0) {
    auto moved = (*b)->LoadFrom((*a)->ReadFd(), n);
    if (!moved.ok()) return moved.error();
    if (int(*moved) < n) return base::Error::New(fmt::format("Short splice: wrote {}, want {}", *moved, n));
  }
  auto out = (*b)->WriteTo(mountFd, n + int(hdrLen));
  if (!out.ok()) return out.error();
  return {};
}

}  // namespace norvak::fuse
