/*
 * Joins diallers and servers within one process through a registry of named listeners. Dial queues
 * one end of a new pair on the listener and blocks on that connection's dialErr until an accept or
 * Close answers; HandOver queues the forwarded channel itself and waits the same way. The
 * registry's mutex guards its maps, a listener's mutex its queue, flags and eventfd level; the
 * code here never holds both, and holds neither while it waits for an answer.
 */
#include "common/pkg/socketforward/virtual.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/format.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/socketforward/libproxy/conn.h"
#include "common/pkg/socketforward/handedchannel.h"
#include "common/pkg/socketforward/hostsockets.h"

namespace norvak::socketforward {
namespace {
const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("socketforward");
  return l;
}
}  // namespace

const base::Error ErrAddressInUse = errs().New("virtual listen address is already in use");
const base::Error ErrConnectionRefused = errs().New("virtual connection refused");

// Refers to the registry weakly, since the registry owns its listeners and a strong reference back
// would form a cycle. If eventfd fails, ready_ is -1 and signalling is skipped, while Accept still
// works through the condition variable.
listener::listener(std::shared_ptr<VirtualListeners> vl, std::string address, size_t buffer)
    : vl_(vl), address_(std::move(address)), buffer_(buffer), ready_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

listener::~listener() {
  if (ready_ >= 0) close(ready_);
}

base::Error listener::addPending(const std::shared_ptr<connection>& c) {
  std::lock_guard lock(m_);
  if (closed_) return base::ErrFileClosed;
  // Only the step from empty to non-empty writes: of three dials in a row the first raises the
  // counter to 1, the others leave it, and the take that empties the queue resets it.
  if (pending_.empty() && ready_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(ready_, &one, sizeof one);
  }
  pending_.push_back(c);
  c_.notify_one();
  return {};
}

std::unique_ptr<netconn::Conn> listener::takeLocked() {
  auto c = pending_.front();
  pending_.pop_front();
  if (pending_.empty() && ready_ >= 0) {
    uint64_t count;
    [[maybe_unused]] ssize_t n = read(ready_, &count, sizeof count);
  }
  auto accepted = std::move(c->accepting);
  // Each queued connection is answered once, here after leaving the queue or in Close before the
  // queue is cleared, so the channel's single slot is free and nothing blocks under m_.
  c->dialErr.TrySend(base::Error{});
  return accepted;
}

std::optional<base::Result<std::unique_ptr<netconn::Conn>>> listener::TryAccept() {
  std::lock_guard lock(m_);
  if (closed_) return base::Result<std::unique_ptr<netconn::Conn>>(base::ErrFileClosed);
  if (pending_.empty()) return std::nullopt;
  return base::Result<std::unique_ptr<netconn::Conn>>(takeLocked());
}

base::Result<std::unique_ptr<netconn::Conn>> listener::Accept(const base::Context& ctx) {
  // Registered before taking the lock: a context that is already done runs it at once.
  uint64_t reg = base::detail::OnDone(ctx, [this] {
    // Taking m_ first closes the gap between a waiter's check of its condition and its sleep; a
    // notify in that gap would be lost.
    std::lock_guard l(m_);
    c_.notify_all();
  });
  std::unique_lock lock(m_);
  c_.wait(lock, [&] { return !pending_.empty() || closed_ || ctx.IsDone(); });
  // The callback needs m_, so it is removed with the lock released; a removal that waited for a
  // running callback would otherwise deadlock.
  lock.unlock();
  if (reg) base::detail::RemoveOnDone(ctx, reg);
  lock.lock();
  if (closed_) return base::ErrFileClosed;
  if (pending_.empty()) return ctx.Err();
  return takeLocked();
}

// Leaves the registry first, so that later dials no longer find this listener, then fails the
// dials still queued. A dialler that had already looked it up gets ErrFileClosed from addPending.
base::Error listener::Close() {
  log().Infof("closing virtual listener on %s", address_);
  // The registry may hold the last reference: this listener lives to the end of Close.
  std::shared_ptr<listener> keep;
  if (auto vl = vl_.lock()) keep = vl->deleteListener(address_, this);
  std::lock_guard lock(m_);
  closed_ = true;
  for (auto& c : pending_) c->dialErr.TrySend(base::ErrFileClosed);
  if (!pending_.empty() && ready_ >= 0) {
    uint64_t count;
    [[maybe_unused]] ssize_t n = read(ready_, &count, sizeof count);
  }
  pending_.clear();
  c_.notify_all();
  return {};
}

// Gets a blocked Accept to return by dialling the listener's own name, so it waits like any other
// dial for an accept or a close.
base::Result<std::unique_ptr<netconn::Conn>> listener::Unblock() {
  auto vl = vl_.lock();
  if (!vl) return base::ErrFileClosed;
  return vl->Dial(address_);
}

void listener::TakeChannels() {
  std::lock_guard lock(m_);
  takes_channels_ = true;
}

// The registry must itself be held by a shared_ptr, or shared_from_this throws. The check and the
// insert share one lock, so two callers cannot both get the name.
base::Result<std::shared_ptr<listener>> VirtualListeners::Listen(const std::string& name, size_t buffer) {
  std::lock_guard lock(m_);
  if (listening_.count(name)) return ErrAddressInUse;
  log().Info("listening on virtual address: " + name);
  auto l = std::make_shared<listener>(shared_from_this(), name, buffer);
  listening_[name] = l;
  return l;
}

base::Result<std::shared_ptr<listener>> VirtualListeners::GetListener(const std::string& name) {
  std::lock_guard lock(m_);
  auto it = listening_.find(name);
  if (it == listening_.end()) return ErrConnectionRefused;
  return it->second;
}

// Sizes are kept apart from listening_, so one can be set before the name has a listener and
// outlasts that listener's Close.
void VirtualListeners::SetChannelReadBuffer(const std::string& name, size_t size) {
  std::lock_guard lock(m_);
  if (size == 0) {
    read_buffers_.erase(name);
  } else {
    read_buffers_[name] = size;
  }
}

size_t VirtualListeners::ChannelReadBuffer(const std::string& name) {
  std::lock_guard lock(m_);
  auto it = read_buffers_.find(name);
  return it == read_buffers_.end() ? 0 : it->second;
}

std::shared_ptr<listener> VirtualListeners::deleteListener(const std::string& name, const listener* self) {
  std::lock_guard lock(m_);
  // A listener closed after another took its name leaves the newer one registered.
  auto it = listening_.find(name);
  if (it == listening_.end() || it->second.get() != self) return nullptr;
  std::shared_ptr<listener> l = std::move(it->second);
  listening_.erase(it);
  return l;
}

base::Result<std::unique_ptr<netconn::Conn>> VirtualListeners::Dial(const std::string& name) {
  auto l = GetListener(name);
  if (!l.ok()) return l.error();
  auto c = std::make_shared<connection>();
  if ((*l)->buffer_ == kSocketPair) {
    auto pair = netconn::NewSocketPair({"unix", "to " + name}, {"unix", "from " + name});
    if (!pair.ok()) return pair.error();
    c->accepting = std::move(pair->first);
    c->dialling = std::move(pair->second);
  } else {
    auto pair = loopback::New(name, (*l)->buffer_);
    c->dialling = pair->OtherEnd();
    c->accepting = std::move(pair);
  }
  if (auto err = (*l)->addPending(c)) return err;
  // No context bounds this wait. The queue shares c, so the dialling end stays in it until the
  // answer arrives.
  auto answer = c->dialErr.Recv();
  if (answer && *answer) return *answer;
  return std::move(c->dialling);
}

std::optional<base::Error> VirtualListeners::HandOver(const std::string& name,
                                                     const std::shared_ptr<netconn::Conn>& channel) {
  auto l = GetListener(name);
  if (!l.ok()) return std::nullopt;
  {
    std::lock_guard lock((*l)->m_);
    // The flag is never cleared once set, so a true result still holds after the lock is released.
    if (!(*l)->takes_channels_) return std::nullopt;
  }
  auto* ch = dynamic_cast<libproxy::MultiplexedConn*>(channel.get());
  if (!ch) return std::nullopt;
  // Readable from the start: what came before the hand-over waits to be read.
  const int fd = ::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return base::Errorf("handing a channel to %s: %w", name, base::Errno(errno));
  auto c = std::make_shared<connection>();
  c->accepting = std::make_unique<HandedChannel>(channel, *ch, fd);
  // On failure only c's share of the channel is dropped; the caller still holds its own.
  if (auto err = (*l)->addPending(c)) return err;
  auto answer = c->dialErr.Recv();
  if (answer && *answer) return *answer;
  return base::Error{};
}

std::shared_ptr<VirtualListeners> NewVirtualListeners() { return std::make_shared<VirtualListeners>(); }

std::shared_ptr<VirtualListeners> ProcessListeners() {
  // Built once on the first call, even when threads race for it.
  static const auto registry = NewVirtualListeners();
  return registry;
}

base::Result<std::shared_ptr<listener>> Listen(const std::string& name, size_t buffer) {
  return ProcessListeners()->Listen(name, buffer);
}
std::optional<base::Error> HandOverLocal(const std::string& name, const std::shared_ptr<netconn::Conn>& channel) {
  return ProcessListeners()->HandOver(name, channel);
}
base::Result<std::unique_ptr<netconn::Conn>> DialLocal(const std::string& name) { return ProcessListeners()->Dial(name); }
void SetChannelReadBuffer(const std::string& name, size_t size) { ProcessListeners()->SetChannelReadBuffer(name, size); }
size_t ChannelReadBuffer(const std::string& name) { return ProcessListeners()->ChannelReadBuffer(name); }

}  // namespace norvak::socketforward
