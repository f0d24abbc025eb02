// The native, non-recursive change watcher: one inotify watch per directory it is asked to
// watch, every change inside those directories delivered with its full path to a channel
// its creator owns. Delivery never blocks: what does not fit into the channel is dropped,
// and so is the kernel's queue overflow, so a consumer that needs completeness rescans.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"

namespace norvak::sync::filesystem::watching::notify {

using Event = uint32_t;
inline constexpr Event InAccess = 0x1;
inline constexpr Event InModify = 0x2;
inline constexpr Event InAttrib = 0x4;
inline constexpr Event InCloseWrite = 0x8;
inline constexpr Event InCloseNowrite = 0x10;
inline constexpr Event InOpen = 0x20;
inline constexpr Event InMovedFrom = 0x40;
inline constexpr Event InMovedTo = 0x80;
inline constexpr Event InCreate = 0x100;
inline constexpr Event InDelete = 0x200;
inline constexpr Event InDeleteSelf = 0x400;
inline constexpr Event InMoveSelf = 0x800;
inline constexpr Event Create = 0x100000;
inline constexpr Event Remove = 0x200000;
inline constexpr Event Write = 0x400000;
inline constexpr Event Rename = 0x800000;
inline constexpr Event Recursive = 0x1000000;
inline constexpr Event Omit = 0x2000000;

// The names of the set bits joined with "|": portable and named-only bits first.
std::string String(Event e);

// One raw inotify record.
struct RawEvent {
  int32_t wd = 0;
  uint32_t mask = 0;
  uint32_t cookie = 0;
  uint32_t len = 0;
};

struct Record {
  RawEvent sys;
  std::string name;  // trailing NUL bytes removed
};

class EventInfo {
 public:
  EventInfo() = default;
  EventInfo(RawEvent sys, std::string path, Event event) : sys_(sys), path_(std::move(path)), event_(event) {}
  Event GetEvent() const { return event_; }
  const std::string& Path() const { return path_; }
  const RawEvent& Sys() const { return sys_; }
  bool IsDir() const { return (sys_.mask & 0x40000000) != 0; }
  std::string String() const;

 private:
  RawEvent sys_;
  std::string path_;
  Event event_ = 0;
};

// The records of one read: parsing stops when fewer than a header's 16 bytes remain, and a
// name that runs past the end is cut at the end.
std::vector<Record> ParseBatch(std::span<const uint8_t> data);

class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual base::Error Close() = 0;
  virtual base::Error Rewatch(const std::string& path, Event oldEvents, Event newEvents) = 0;
  virtual base::Error Unwatch(const std::string& path) = 0;
  virtual base::Error Watch(const std::string& path, Event events) = 0;
};

// Nothing is opened before the first Watch. The channel must outlive the watcher; the
// watcher never closes it. Destroying the watcher closes it.
std::unique_ptr<Watcher> NewWatcher(base::Channel<EventInfo>* c);

}  // namespace norvak::sync::filesystem::watching::notify
