// The registry stand-in: hives kept as JSON files in one folder.
//
// Folder: NORVAK_REGISTRY_DIR, else <known-folders root>/.local/registry. Each hive is one
// file named after it ("HKEY_LOCAL_MACHINE.json") holding
//   {"keys": {"SOFTWARE\\Vendor\\Product": {"Name": "text", "Count": 7, "Orgs": ["a", "b"]}}}
// Strings are REG_SZ values, non-negative integers REG_DWORD (or REG_QWORD above 32 bits),
// arrays of strings REG_MULTI_SZ, {"binary": "<hex>"} REG_BINARY; a hive with an array holding
// anything else is refused. A key without values is stored as an empty object.
// Key paths are compared without regard to case, as the real registry does; a key
// exists when it has values or a sub-key.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace norvak::platform {

enum class RegistryRoot { ClassesRoot, CurrentUser, LocalMachine, Users, CurrentConfig };

// "HKEY_LOCAL_MACHINE" and so on.
std::string_view RegistryRootName(RegistryRoot root);

// The folder that holds the hive files.
std::string RegistryDir();

namespace detail {
base::Error NewRegistryNotExist();
}
// Inline, so that they are made before any constant of a file that includes this header.
// A missing key or value (ERROR_FILE_NOT_FOUND); Is(ErrNotExist) holds for it.
inline const base::Error ErrRegistryNotExist = detail::NewRegistryNotExist();
// A value of another type than the one asked for.
inline const base::Error ErrUnexpectedType = base::Error::New("unexpected key value type");
// Use of a closed key (ERROR_INVALID_HANDLE).
inline const base::Error ErrInvalidHandle = base::Error::New("The handle is invalid.");

// An open key: a snapshot of its values taken when it was opened.
class RegistryKey {
 public:
  using Value = std::variant<std::string, uint64_t, std::vector<std::string>, std::vector<uint8_t>>;

  RegistryKey() = default;
  RegistryKey(std::string path, std::map<std::string, Value> values)
      : path_(std::move(path)), values_(std::move(values)), open_(true) {}

  // Each getter answers ErrRegistryNotExist when the value is missing and ErrUnexpectedType
  // when it is of another type.
  // A REG_SZ value.
  base::Result<std::string> GetStringValue(std::string_view name) const;
  // A REG_DWORD / REG_QWORD value.
  base::Result<uint64_t> GetIntegerValue(std::string_view name) const;
  // A REG_MULTI_SZ value.
  base::Result<std::vector<std::string>> GetStringsValue(std::string_view name) const;
  // A REG_BINARY value.
  base::Result<std::vector<uint8_t>> GetBinaryValue(std::string_view name) const;
  // ErrInvalidHandle when the key is already closed.
  base::Error Close();

  const std::string& path() const { return path_; }

 private:
  template <typename T>
  base::Result<T> Get(std::string_view name) const;

  std::string path_;
  std::map<std::string, Value> values_;
  bool open_ = false;
};

// Opens a key for reading values; ErrRegistryNotExist when the key is missing.
base::Result<RegistryKey> OpenKey(RegistryRoot root, std::string_view path);

// The names of the key's direct sub-keys as stored, sorted without regard to case as the
// real registry enumerates them (one entry per name whatever its spellings); an empty path
// lists the hive's top-level keys. ErrRegistryNotExist when the key is missing.
base::Result<std::vector<std::string>> ReadSubKeyNames(RegistryRoot root, std::string_view path);

// The writer used by installers and tests. Writes replace the hive file atomically; a
// process serialises its own writes.
base::Error SetStringValue(RegistryRoot root, std::string_view path, std::string_view name, std::string_view value);
base::Error SetIntegerValue(RegistryRoot root, std::string_view path, std::string_view name, uint64_t value);
base::Error SetStringsValue(RegistryRoot root, std::string_view path, std::string_view name,
                            const std::vector<std::string>& values);
base::Error SetBinaryValue(RegistryRoot root, std::string_view path, std::string_view name,
                           const std::vector<uint8_t>& value);
// Creates the key when it is missing; true when it had to be created.
base::Result<bool> CreateKey(RegistryRoot root, std::string_view path);
// Removes one value; ErrRegistryNotExist when the key or the value is missing.
base::Error DeleteValue(RegistryRoot root, std::string_view path, std::string_view name);
// Removes the key, its values and its sub-keys; ErrRegistryNotExist when it is missing.
base::Error DeleteKey(RegistryRoot root, std::string_view path);

}  // namespace norvak::platform

namespace norvak::platform {

// Change notification on a key and its whole subtree (a change of any value there, or of
// the keys themselves), as RegNotifyChangeKeyValue with the subtree and last-set filter
// gives it. The stand-in watches the hive file with inotify and compares the subtree.
class RegistryKeyNotifier {
 public:
  // Opens the key for notification; ErrRegistryNotExist when it is missing.
  static base::Result<std::unique_ptr<RegistryKeyNotifier>> Open(RegistryRoot root, std::string_view path);
  ~RegistryKeyNotifier();
  RegistryKeyNotifier(const RegistryKeyNotifier&) = delete;
  RegistryKeyNotifier& operator=(const RegistryKeyNotifier&) = delete;

  // Arms the notification: the next Wait reports changes made from now on.
  base::Error Arm();
  // True once the subtree differs from what it was at Arm; false when ctx ends first.
  base::Result<bool> Wait(const base::Context& ctx);
  // Readable once something in the hive may have changed, for an event loop to watch in place
  // of a thread in Wait; owned by the notifier.
  int Fd() const { return fd_; }
  // Never waits: true when what made Fd readable changed the subtree since Arm.
  base::Result<bool> Changed();

 private:
  // Takes the queued events without waiting; true when one names the hive's file.
  base::Result<bool> Drain();
  RegistryKeyNotifier(RegistryRoot root, std::string path, int fd) : root_(root), path_(std::move(path)), fd_(fd) {}
  base::Result<std::string> Snapshot() const;

  RegistryRoot root_;
  std::string path_;
  int fd_;
  std::string armed_;
};

}  // namespace norvak::platform
