/*
 * Keeps a case-insensitive registry in JSON files, one per root, whose "keys" object maps full key
 * paths to their values. Reads take a shared, immutable tree from a process-wide cache; changes
 * copy that tree, edit the copy, store the file and drop the cached entry. Keys are flat entries,
 * so a parent may exist only as the prefix of a deeper path. A notifier has to be armed first,
 * because its checks compare the subtree's present text with the one kept then; inotify events
 * only tell it when to look.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/json_any.h"
#include "base/strings.h"
#include "platform/atomicwriter.h"
#include "platform/env.h"

namespace norvak::platform {

namespace {

// The real registry's error texts.
struct RegistryNotExist : base::ErrorImpl {
  std::string Message() const override { return "The system cannot find the file specified."; }
  bool Is(const base::Error& target) const override { return target == base::ErrNotExist; }
};

// Key paths as stored: single backslashes, none at either end.
std::string CleanKeyPath(std::string_view path) {
  // A separator is dropped when nothing or another separator precedes it, so at most one is left
  // at the end to remove: "/Software//Foo/" becomes "Software\Foo".
  std::string out;
  for (char c : path) {
    if (c == '/') c = '\\';
    if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
    out += c;
  }
  if (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

// RegistryKeyNotifier::Drain builds the same file name by itself to recognise events, so the two
// have to change together.
std::string HivePath(RegistryRoot root) {
  return RegistryDir() + "/" + std::string(RegistryRootName(root)) + ".json";
}

// Arrays are multi-string values: anything else in one would be lost or misread, so the
// whole hive is refused, for reading and for writing alike.
base::Error CheckMultiStrings(const nlohmann::json& keys, const std::string& path) {
  for (auto& [key, values] : keys.items()) {
    if (!values.is_object()) continue;
    for (auto& [name, v] : values.items()) {
      if (!v.is_array()) continue;
      // An empty list passes, since all_of holds for no elements, and OpenKey reads it as an empty
      // multi-string.
      if (std::all_of(v.begin(), v.end(), [](const nlohmann::json& s) { return s.is_string(); })) continue;
      return base::Errorf("registry hive %s: value \"%s\" of key \"%s\" is a list holding a non-string", path, name,
                          key);
    }
  }
  return {};
}

using Keys = std::shared_ptr<const nlohmann::json>;

// The hive file's "keys" object; an empty one when the file does not exist.
base::Result<Keys> ReadHive(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) {
    // A missing file counts as an empty hive, which lets the first change create it through
    // UpdateHive.
    if (base::IsNotExist(text.error())) return std::make_shared<const nlohmann::json>(nlohmann::json::object());
    return text.error();
  }
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // ends in the same error as a document of the wrong shape.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || (doc.contains("keys") && !doc["keys"].is_object())) {
    return base::Error::New("registry hive " + path + ": not a hive file");
  }
  if (!doc.contains("keys")) return std::make_shared<const nlohmann::json>(nlohmann::json::object());
  NORVAK_RETURN_IF_ERROR(CheckMultiStrings(doc["keys"], path));
  return std::make_shared<const nlohmann::json>(std::move(doc["keys"]));
}

// What a hive file held when it was last read, known by the file's identity: a program's
// start reads the same hive dozens of times, and every writer either replaces the file (a new
// inode) or rewrites it (a new change time). A file changed so lately that a second change
// could carry the same times is read again until that time has passed.
class HiveCache {
 public:
  static HiveCache& Get() {
    static HiveCache c;
    return c;
  }

  base::Result<Keys> Load(const std::string& path) {
    struct stat st {};
    // The clock is read before the file's times, so the age can only come out too small. Read
    // afterwards, a delay between the two calls could make a fresh change look settled.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (::stat(path.c_str(), &st) != 0) {
      // ReadHive then decides what the failure means: an empty hive for a missing file, an error
      // for anything else.
      Forget(path);
      return ReadHive(path);
    }
    // The identity is taken before the content is read. If the file is replaced in between, the
    // newer content is stored under the old identity, which the next stat no longer matches, so
    // the file is read again.
    Identity id{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    {
      // The lock covers the lookup but not the file read below, so a slow read does not hold up
      // other hives; two threads may then read the same file at once.
      std::lock_guard lock(mu_);
      if (auto it = hives_.find(path); it != hives_.end() && it->second.id == id) return it->second.keys;
    }
    auto keys = ReadHive(path);
    if (!keys.ok()) return keys;
    std::lock_guard lock(mu_);
    if (Settled(st.st_ctim, now)) {
      hives_[path] = Entry{id, *keys};
    } else {
      hives_.erase(path);
    }
    return keys;
  }

  void Forget(const std::string& path) {
    std::lock_guard lock(mu_);
    hives_.erase(path);
  }

 private:
  struct Identity {
    dev_t dev;
    ino_t ino;
    off_t size;
    // The change time matters beside the modification time: a rewrite of the same length whose
    // modification time was set back still moves it.
    timespec mtime, ctime;
    bool operator==(const Identity& o) const {
      return dev == o.dev && ino == o.ino && size == o.size && Same(mtime, o.mtime) && Same(ctime, o.ctime);
    }
    static bool Same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
  };
  struct Entry {
    Identity id;
    Keys keys;
  };

  // File times advance in clock ticks of a few milliseconds: a change within the tick of the
  // one read could leave them as they were.
  static bool Settled(const timespec& changed, const timespec& now) {
    constexpr int64_t kTickNs = 50'000'000;
    // The nanosecond part may be negative and is made up for by the seconds: from 10.990 s to
    // 11.050 s gives 1,000,000,000 - 940,000,000 = 60,000,000 ns, which is settled. A change time
    // ahead of the clock gives a negative age and is not cached.
    int64_t age = (now.tv_sec - changed.tv_sec) * 1'000'000'000LL + (now.tv_nsec - changed.tv_nsec);
    return age > kTickNs;
  }

  // Guards hives_ alone. The trees need no lock, being const and shared: a reader keeps its tree
  // alive after the entry has been replaced or forgotten.
  std::mutex mu_;
  std::map<std::string, Entry> hives_;
};

base::Result<Keys> LoadHive(RegistryRoot root) { return HiveCache::Get().Load(HivePath(root)); }

// The stored spelling of a key, matched without regard to case.
const std::string* FindKey(const nlohmann::json& keys, const std::string& lower) {
  // Object iterators hand out references to the stored keys themselves.
  for (auto it = keys.begin(); it != keys.end(); ++it) {
    // Only the stored side is folded here, so the caller passes lower already in lower case. The
    // pointer refers into keys and holds only while that entry exists.
    if (base::ToLower(it.key()) == lower) return &it.key();
  }
  return nullptr;
}

bool HasSubKey(const nlohmann::json& keys, const std::string& lower) {
  for (auto& [k, v] : keys.items()) {
    // The added backslash keeps the match to whole path parts: "soft" is a parent of "soft\a" but
    // not of "software".
    if (base::ToLower(k).starts_with(lower + "\\")) return true;
  }
  return false;
}

// A REG_BINARY value as stored: {"binary": "<hex>"}; nothing for anything else.
std::optional<std::vector<uint8_t>> BinaryOf(const nlohmann::json& v) {
  // The contains check has to come first, because operator[] on a const object requires the member
  // to exist.
  if (!v.is_object() || !v.contains("binary") || !v["binary"].is_string()) return std::nullopt;
  const std::string hex = v["binary"].get<std::string>();
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    // One bad digit rejects the whole value instead of giving a shortened one. Both cases are
    // accepted: "0aFF" gives 10 and 255.
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

// Held over the whole load, change and store, as two threads starting from the same tree would
// otherwise lose one of the changes. The cache's own lock is taken inside it, never the other way
// round; plain reads do not take it.
std::mutex write_mu;

// Applies change to the hive's keys and stores the hive again.
template <typename F>
base::Error UpdateHive(RegistryRoot root, F&& change) {
  std::lock_guard lock(write_mu);
  auto loaded = LoadHive(root);
  if (!loaded.ok()) return loaded.error();
  // A full copy, because the loaded tree may be in the cache and in the hands of readers.
  nlohmann::json keys = **loaded;
  // An error from change leaves before anything is written, so deleting something absent does not
  // touch the file.
  NORVAK_RETURN_IF_ERROR(change(keys));
  std::error_code ec;
  std::filesystem::create_directories(RegistryDir(), ec);
  if (ec) return base::PathErrno("mkdir", RegistryDir(), ec.value());
  nlohmann::json doc = {{"keys", std::move(keys)}};
  // Most changes at start create what exists already.
  base::Error err = atomicwriter::WriteFileIfChanged(HivePath(root), doc.dump(2) + "\n", 0644);
  // Done whether or not the write succeeded, so the next load goes back to what is on disk.
  HiveCache::Get().Forget(HivePath(root));
  return err;
}

base::Error SetValue(RegistryRoot root, std::string_view path, std::string_view name, nlohmann::json value) {
  std::string key = CleanKeyPath(path);
  return UpdateHive(root, [&](nlohmann::json& keys) -> base::Error {
    const std::string* stored = FindKey(keys, base::ToLower(key));
    // An existing key keeps its stored spelling, so a write to "SOFTWARE\Foo" lands in
    // "Software\Foo" instead of adding a twin. For a new key, operator[] inserts null, which the
    // next line turns into an object.
    nlohmann::json& values = keys[stored ? *stored : key];
    if (!values.is_object()) values = nlohmann::json::object();
    // Value names are case-insensitive too: replace any spelling of the name.
    for (auto it = values.begin(); it != values.end(); ++it) {
      if (base::ToLower(it.key()) == base::ToLower(name)) {
        // Erasing invalidates the iterator, so the loop has to end here. The value is then stored
        // under the caller's spelling of the name.
        values.erase(it);
        break;
      }
    }
    values[std::string(name)] = std::move(value);
    return {};
  });
}

}  // namespace

base::Error detail::NewRegistryNotExist() { return base::Error(std::make_shared<RegistryNotExist>()); }

std::string_view RegistryRootName(RegistryRoot root) {
  switch (root) {
    case RegistryRoot::ClassesRoot:
      return "HKEY_CLASSES_ROOT";
    case RegistryRoot::CurrentUser:
      return "HKEY_CURRENT_USER";
    case RegistryRoot::LocalMachine:
      return "HKEY_LOCAL_MACHINE";
    case RegistryRoot::Users:
      return "HKEY_USERS";
    case RegistryRoot::CurrentConfig:
      return "HKEY_CURRENT_CONFIG";
  }
  return "HKEY_UNKNOWN";
}

std::string RegistryDir() {
  // Looked up on every call, so hive paths follow a change of the variable, while an open notifier
  // goes on watching the folder it was opened with.
  std::string dir = Getenv("NORVAK_REGISTRY_DIR");
  if (!dir.empty()) return dir;
  return KnownFoldersRoot() + "/.local/registry";
}

template <typename T>
base::Result<T> RegistryKey::Get(std::string_view name) const {
  if (!open_) return ErrInvalidHandle;
  std::string lower = base::ToLower(name);
  for (auto& [k, v] : values_) {
    if (base::ToLower(k) != lower) continue;
    if (auto* value = std::get_if<T>(&v)) return *value;
    // A name that exists with another type is told apart from a missing one; nothing is converted
    // between types.
    return ErrUnexpectedType;
  }
  return ErrRegistryNotExist;
}

base::Result<std::string> RegistryKey::GetStringValue(std::string_view name) const { return Get<std::string>(name); }

base::Result<uint64_t> RegistryKey::GetIntegerValue(std::string_view name) const { return Get<uint64_t>(name); }

base::Result<std::vector<std::string>> RegistryKey::GetStringsValue(std::string_view name) const {
  return Get<std::vector<std::string>>(name);
}

base::Result<std::vector<uint8_t>> RegistryKey::GetBinaryValue(std::string_view name) const {
  return Get<std::vector<uint8_t>>(name);
}

base::Error RegistryKey::Close() {
  if (!open_) return ErrInvalidHandle;
  // Only the flag changes: later reads, and a second Close, give ErrInvalidHandle.
  open_ = false;
  return {};
}

base::Result<RegistryKey> OpenKey(RegistryRoot root, std::string_view path) {
  auto keys = LoadHive(root);
  if (!keys.ok()) return keys.error();
  std::string key = CleanKeyPath(path);
  std::string lower = base::ToLower(key);
  const nlohmann::json& hive = **keys;
  const std::string* stored = FindKey(hive, lower);
  // A key that exists only as the parent of others opens too, with no values.
  if (!stored && !HasSubKey(hive, lower)) return ErrRegistryNotExist;
  std::map<std::string, RegistryKey::Value> values;
  if (stored) {
    for (auto& [name, v] : hive.at(*stored).items()) {
      // Values are copied, so the opened key does not see later writes. Kinds matched by no
      // branch, such as negative numbers, booleans or malformed binary objects, are left out, and
      // asking for them reports a missing value.
      if (v.is_string()) {
        values[name] = v.get<std::string>();
      } else if (v.is_number_unsigned()) {
        values[name] = v.get<uint64_t>();
      } else if (v.is_array()) {
        values[name] = v.get<std::vector<std::string>>();  // LoadHive let only strings through
      } else if (auto bytes = BinaryOf(v)) {
        values[name] = std::move(*bytes);
      }
    }
  }
  return RegistryKey(key, std::move(values));
}

base::Result<std::vector<std::string>> ReadSubKeyNames(RegistryRoot root, std::string_view path) {
  auto keys = LoadHive(root);
  if (!keys.ok()) return keys.error();
  const nlohmann::json& hive = **keys;
  std::string lower = base::ToLower(CleanKeyPath(path));
  // An empty path stands for the root itself, which exists even in an empty hive.
  if (!lower.empty() && !FindKey(hive, lower) && !HasSubKey(hive, lower)) return ErrRegistryNotExist;
  // The number of parts in the path: "software\foo" has one separator and so depth 2.
  size_t depth = lower.empty() ? 0 : static_cast<size_t>(std::count(lower.begin(), lower.end(), '\\')) + 1;
  // Upper-cased name -> first stored spelling: the map gives the real registry's order,
  // which compares names in upper case.
  std::map<std::string, std::string> names;
  for (auto& [k, v] : hive.items()) {
    // Split at the separators rather than at a byte count: lower-casing may change the
    // length of non-ASCII names.
    size_t start = 0;
    // Moves start past one separator per part. For "Software\Foo\Bar" at depth 2 it goes 0, 9, 13,
    // leaving "Bar" as the child; "Software\Foo" itself runs out of separators and is skipped.
    for (size_t i = 0; i < depth && start != std::string::npos; ++i) {
      start = k.find('\\', start);
      if (start != std::string::npos) ++start;
    }
    if (start == std::string::npos || start >= k.size()) continue;
    if (depth > 0 && base::ToLower(std::string_view(k).substr(0, start - 1)) != lower) continue;
    // Without a further separator the count is npos - start, still far beyond the end, and substr
    // cuts it to the rest of the key.
    std::string name = k.substr(start, k.find('\\', start) - start);
    // Several deeper keys can share one child; emplace keeps the first and ignores the others.
    names.emplace(base::ToUpper(name), name);
  }
  std::vector<std::string> out;
  out.reserve(names.size());
  for (auto& [upper, name] : names) out.push_back(name);
  return out;
}

base::Error SetStringValue(RegistryRoot root, std::string_view path, std::string_view name, std::string_view value) {
  return SetValue(root, path, name, std::string(value));
}

base::Error SetIntegerValue(RegistryRoot root, std::string_view path, std::string_view name, uint64_t value) {
  // The unsigned type matters: OpenKey takes only unsigned JSON numbers as integers.
  return SetValue(root, path, name, value);
}

base::Error SetStringsValue(RegistryRoot root, std::string_view path, std::string_view name,
                            const std::vector<std::string>& values) {
  return SetValue(root, path, name, values);
}

base::Error SetBinaryValue(RegistryRoot root, std::string_view path, std::string_view name,
                           const std::vector<uint8_t>& value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : value) {
    // High half first, as BinaryOf expects: 0xA5 becomes "a5".
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return SetValue(root, path, name, nlohmann::json{{"binary", hex}});
}

base::Result<bool> CreateKey(RegistryRoot root, std::string_view path) {
  std::string key = CleanKeyPath(path);
  bool created = false;
  base::Error err = UpdateHive(root, [&](nlohmann::json& keys) -> base::Error {
    std::string lower = base::ToLower(key);
    // A key implied by a deeper one counts as existing, so nothing is added and the result is
    // false.
    if (FindKey(keys, lower) || HasSubKey(keys, lower)) return {};
    keys[key] = nlohmann::json::object();
    created = true;
    return {};
  });
  if (err) return err;
  return created;
}

base::Error DeleteValue(RegistryRoot root, std::string_view path, std::string_view name) {
  std::string lower = base::ToLower(CleanKeyPath(path));
  return UpdateHive(root, [&](nlohmann::json& keys) -> base::Error {
    const std::string* stored = FindKey(keys, lower);
    if (!stored) return ErrRegistryNotExist;
    // The key stays in the hive even when its last value goes.
    nlohmann::json& values = keys[*stored];
    for (auto it = values.begin(); it != values.end(); ++it) {
      if (base::ToLower(it.key()) == base::ToLower(name)) {
        values.erase(it);
        return {};
      }
    }
    return ErrRegistryNotExist;
  });
}

base::Error DeleteKey(RegistryRoot root, std::string_view path) {
  std::string lower = base::ToLower(CleanKeyPath(path));
  return UpdateHive(root, [&](nlohmann::json& keys) -> base::Error {
    // Names are gathered first, since erasing while iterating would invalidate the iterator.
    // Deleting "A\B" takes "A\B\C" along but leaves "A\BC".
    std::vector<std::string> doomed;
    for (auto& [k, v] : keys.items()) {
      std::string l = base::ToLower(k);
      if (l == lower || l.starts_with(lower + "\\")) doomed.push_back(k);
    }
    if (doomed.empty()) return ErrRegistryNotExist;
    for (auto& k : doomed) keys.erase(k);
    return {};
  });
}

}  // namespace norvak::platform

namespace norvak::platform {

base::Result<std::unique_ptr<RegistryKeyNotifier>> RegistryKeyNotifier::Open(RegistryRoot root, std::string_view path) {
  // Opened only to make sure the key exists; the notifier keeps the root and the path, not this
  // key.
  auto key = OpenKey(root, path);
  if (!key.ok()) return key.error();
  // Non-blocking, so that Drain can read until the queue is empty without hanging.
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return base::Errno(errno);
  // The folder, not the file: writers replace the hive file by renaming a new one over it.
  if (inotify_add_watch(fd, RegistryDir().c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE) <
      0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::PathErrno("inotify_add_watch", RegistryDir(), e);
  }
  return std::unique_ptr<RegistryKeyNotifier>(new RegistryKeyNotifier(root, CleanKeyPath(path), fd));
}

RegistryKeyNotifier::~RegistryKeyNotifier() { ::close(fd_); }

// The subtree's keys and values as one text.
base::Result<std::string> RegistryKeyNotifier::Snapshot() const {
  auto keys = LoadHive(root_);
  if (!keys.ok()) return keys.error();
  std::string lower = base::ToLower(path_);
  nlohmann::json subtree = nlohmann::json::object();
  for (auto& [k, v] : (*keys)->items()) {
    std::string l = base::ToLower(k);
    // Filed under the lower-cased path, so respelling a key is no change, though respelling a
    // value name is. Objects are kept sorted, so equal content gives equal text, and a deleted
    // subtree gives an empty object, which differs from what was armed.
    if (l == lower || l.starts_with(lower + "\\")) subtree[l] = v;
  }
  return subtree.dump();
}

base::Error RegistryKeyNotifier::Arm() {
  auto snap = Snapshot();
  if (!snap.ok()) return snap.error();
  // Neither Changed nor Wait moves this baseline. After a change has been reported, Arm has to be
  // called again, or Wait returns true at once for as long as the difference lasts.
  armed_ = *snap;
  return {};
}

base::Result<bool> RegistryKeyNotifier::Drain() {
  const std::string hive = std::string(RegistryRootName(root_)) + ".json";
  bool touched = false;
  // Aligned because the bytes are read in place as inotify_event. One read may return several
  // events.
  alignas(inotify_event) char buf[4096];
  ssize_t n;
  while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      // The watch covers the whole folder, so events for other roots' hives and for temporary
      // files arrive too and are passed over.
      if (ev->len > 0 && hive == ev->name) touched = true;
      // Each record is a header followed by len bytes of name, padding included, so the step
      // differs from event to event.
      p += sizeof(inotify_event) + ev->len;
    }
  }
  // EAGAIN is the normal end of the loop: the queue is empty.
  if (n < 0 && errno != EAGAIN && errno != EINTR) return base::Errno(errno);
  return touched;
}

base::Result<bool> RegistryKeyNotifier::Changed() {
  auto touched = Drain();
  // Without an event for this hive the file is not looked at. The events are used up here even if
  // the subtree turns out the same.
  if (!touched.ok() || !*touched) return touched;
  auto snap = Snapshot();
  if (!snap.ok()) return snap.error();
  return *snap != armed_;
}

base::Result<bool> RegistryKeyNotifier::Wait(const base::Context& ctx) {
  while (true) {
    // Compared before any blocking, so a change made since Arm is found even if its event was
    // already drained. One that comes after this snapshot leaves its event queued, and poll
    // returns at once.
    auto snap = Snapshot();
    if (!snap.ok()) return snap.error();
    if (*snap != armed_) return true;
    // Until an event names the hive file.
    bool touched = false;
    while (!touched) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {ctx.DoneFd(), POLLIN, 0}};
      // Checked on each turn before the poll, which has no timeout; the context's descriptor is
      // polled too, so that cancellation can wake it and lead back here.
      if (ctx.IsDone()) return false;
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::Errno(errno);
      }
      auto drained = Drain();
      if (!drained.ok()) return drained.error();
      touched = *drained;
    }
  }
}

}  // namespace norvak::platform
