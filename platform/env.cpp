/*
 * Reads and changes process variables under one shared mutex, and derives Windows known-folder
 * names from a root folder when the process has no such variable. Lookups hold the lock shared and
 * Setenv holds it exclusively, so a change made here waits for reads in progress and holds back
 * new ones. CurrentUserHome stands apart: it asks the user database and does not look at HOME.
 */
#include "platform/env.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace norvak::platform {

namespace {

std::shared_mutex& envMu() {
  static std::shared_mutex m;
  return m;
}

std::optional<std::string> ProcessEnv(std::string_view name) {
  std::shared_lock l(envMu());
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  // The copy is made while the lock is still held, as a later setenv may replace the text that v
  // points to.
  return std::string(v);
}

std::string NonEmptyEnv(const char* name) { return ProcessEnv(name).value_or(std::string()); }

}  // namespace

std::string KnownFoldersRoot() {
  std::string root = NonEmptyEnv("NORVAK_FOLDERS_ROOT");
  return root.empty() ? NonEmptyEnv("HOME") : root;
}

// The stand-in value of a known-folder variable; nullopt for other names and without a root.
static std::optional<std::string> KnownFolder(std::string_view name) {
  // XDG overrides only count when the root has not been moved, so that a test's root
  // holds every folder.
  bool moved = !NonEmptyEnv("NORVAK_FOLDERS_ROOT").empty();
  std::string root = KnownFoldersRoot();
  auto under_root = [&](const char* rel) -> std::optional<std::string> {
    // Without any root a folder would land at "/": better to report the variable unset.
    if (root.empty()) return std::nullopt;
    return *rel ? root + "/" + rel : root;
  };
  auto xdg = [&](const char* var, const char* rel) -> std::optional<std::string> {
    if (!moved) {
      std::string v = NonEmptyEnv(var);
      if (!v.empty()) return v;
    }
    return under_root(rel);
  };
  if (name == "APPDATA") return xdg("XDG_CONFIG_HOME", ".config");
  if (name == "LOCALAPPDATA") return xdg("XDG_DATA_HOME", ".local/share");
  if (name == "ProgramData") return under_root(".local/programdata");
  if (name == "ProgramFiles") return under_root(".local/programs");
  if (name == "WINDIR") return under_root(".local/windows");
  if (name == "USERPROFILE") return under_root("");
  return std::nullopt;
}

std::optional<std::string> LookupEnv(std::string_view name) {
  // A variable set to an empty value wins here, since only nullopt leads on to KnownFolder.
  // ProcessEnv has released its lock by then, so the reads made there do not lock it recursively.
  if (auto v = ProcessEnv(name)) return v;
  return KnownFolder(name);
}

std::string Getenv(std::string_view name) { return LookupEnv(name).value_or(std::string()); }

base::Error Setenv(const std::string& name, const std::string& value) {
  std::unique_lock l(envMu());
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return base::Errno(errno);
  return {};
}

base::Result<std::string> CurrentUserHome() {
  uid_t uid = ::getuid();
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc;
  // ERANGE means the record did not fit. The buffer doubles from 16 KiB up to 4 MiB; if that is
  // still too small, the loop ends and ERANGE becomes the returned error.
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 22)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) return base::Errno(rc).Wrap("user: lookup userid " + std::to_string(uid));
  if (found == nullptr) return base::Error::New("user: unknown userid " + std::to_string(uid));
  // pw_dir points into buf, so the text must be copied out before buf is destroyed.
  return std::string(pw.pw_dir);
}

}  // namespace norvak::platform
