/*
 * Lets threads wait for a request's cancel signal, answers reads from memory or from a file
 * descriptor, and packs directory entries into a reply buffer. A read result only borrows its
 * bytes or descriptor, so the owner must keep them valid until the reply is written. Directory
 * packing appends at a running length and numbers entries with a running offset; both advance only
 * when an entry fits.
 */
#include "fuse/api.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/context.h"
#include "base/strings.h"

namespace norvak::fuse {

Logger StandardLogger() {
  return [](std::string_view line) {
    std::string s(line);
    if (s.empty() || s.back() != '\n') s += '\n';
    (void)!::write(2, s.data(), s.size());
  };
}

void CancelSignal::Fire() {
  {
    // Storing under the mutex keeps a waiter from checking the flag, missing the notify and then
    // sleeping for good.
    std::lock_guard lock(mu_);
    fired_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

void CancelSignal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return Fired(); });
}

bool CancelSignal::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return Fired(); });
}

base::Error Context::Err() const { return Done() ? base::ErrCanceled : base::Error(); }

const void* Context::CallerKey() {
  // Only the address matters, as a key no other object shares.
  static const char key = 0;
  return &key;
}

namespace {

class readResultData final : public ReadResult {
 public:
  explicit readResultData(std::span<const uint8_t> data) : data_(data) {}
  std::pair<std::span<const uint8_t>, Status> Bytes(std::span<uint8_t>) override { return {data_, OK}; }
  void Done() override {}
  size_t Size() const override { return data_.size(); }

 private:
  std::span<const uint8_t> data_;
};

class readResultFd final : public ReadResult {
 public:
  readResultFd(int fd, int64_t off, int64_t sz) : fd_(fd), off_(off), sz_(sz) {}
  std::pair<std::span<const uint8_t>, Status> Bytes(std::span<uint8_t> buf) override {
    // Never reads past buf; at end of file the span returned can be shorter than Size().
    size_t want = std::min(size_t(sz_), buf.size());
    ssize_t n = ::pread(fd_, buf.data(), want, off_);
    if (n < 0) return {buf.subspan(0, 0), Status(errno)};
    return {buf.subspan(0, size_t(n)), OK};
  }
  void Done() override {}
  size_t Size() const override { return size_t(sz_); }
  bool FileRange(int* fd, int64_t* off, int64_t* sz) const override {
    *fd = fd_, *off = off_, *sz = sz_;
    return true;
  }

 private:
  int fd_;
  int64_t off_;
  int64_t sz_;
};

}  // namespace

std::unique_ptr<ReadResult> ReadResultData(std::span<const uint8_t> data) {
  return std::make_unique<readResultData>(data);
}

std::unique_ptr<ReadResult> ReadResultFd(int fd, int64_t off, int64_t sz) {
  return std::make_unique<readResultFd>(fd, off, sz);
}

std::string DirEntry::String() const { return fmt::format("{:o}: {} ino={}", Mode, base::Quote(Name), Ino); }

bool DirEntryList::Add(size_t prefix, std::string_view name, uint64_t ino, uint32_t mode) {
  // Pads the name to a multiple of 8: length 5 gets 3 zero bytes, length 8 gets none.
  size_t padding = (8 - name.size() % 8) % 8;
  size_t newLen = len_ + prefix + sizeof(Dirent) + name.size() + padding;
  // Refuses before anything is written, so the list stays as it was.
  if (int64_t(newLen) > size_) return false;
  uint8_t* at = buf_.data() + len_ + prefix;
  Dirent d{};
  d.Off = offset_ + 1;
  d.Ino = ino == 0 ? 0xFFFFFFFF : ino;
  d.NameLen = uint32_t(name.size());
  // The file type bits move down: a directory's 0x41ED gives 4.
  d.Typ = (mode & 0xF000) >> 12;
  std::memcpy(at, &d, sizeof d);
  std::memcpy(at + sizeof d, name.data(), name.size());
  std::memset(at + sizeof d + name.size(), 0, padding);
  len_ = newLen;
  offset_ = d.Off;
  return true;
}

EntryOut* DirEntryList::AddDirLookupEntry(const DirEntry& e) {
  size_t start = len_;
  if (!Add(sizeof(EntryOut), e.Name, e.Ino, e.Mode)) return nullptr;
  // Add skips the prefix without writing it, so stale buffer bytes are cleared here.
  std::memset(buf_.data() + start, 0, sizeof(EntryOut));
  // Remembers where the Dirent begins, behind its EntryOut, for FixMode.
  lastDirent_ = start + sizeof(EntryOut);
  return reinterpret_cast<EntryOut*>(buf_.data() + start);
}

void DirEntryList::FixMode(uint32_t mode) {
  // Only meaningful after AddDirLookupEntry; before it there is no record to fix.
  if (!lastDirent_) return;
  auto* d = reinterpret_cast<Dirent*>(buf_.data() + *lastDirent_);
  d->Typ = (mode & 0xF000) >> 12;
}

}  // namespace norvak::fuse
