/*
 * Keeps registry-style logins either through an external helper program or in a JSON file, behind
 * one Helper interface. GetHelper chooses by name: a program is wrapped in a cache, so a call
 * passes from cache to program and on to the process runner, while the plain file store loads,
 * changes and rewrites its file on each change. A cache locks for itself alone, whereas the plain
 * file stores share one lock across the process. LoadSettings supplies the name and falls back to
 * the default helper when the settings give none.
 */
#include "common/pkg/norvak-credential-desktop/credentials.h"

#include <mutex>
#include <unordered_map>

#include "base/json_member.h"
#include "base/no_destructor.h"
#include "base/process.h"
#include "base/strings.h"
#include "common/pkg/jsonutil/jsonutil.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"

namespace norvak::credentialdesktop {
namespace {

using base::json::Member;

namespace ch = cli::credentialhelper;

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("norvak-credential-desktop");
  return log;
}

bool isNotExist(const base::Error& err) { return base::IsNotExist(err); }

// Valid JSON of another kind, such as a list or null, is an error too, so callers can look up
// members without checking again.
base::Result<base::json::Any> parseObject(std::string_view data) {
  base::json::Any v;
  if (auto err = base::json::Unmarshal(data, v)) return err;
  if (!v.is_object()) return base::Error::New("json: cannot unmarshal into a value of type object");
  return v;
}

// ---- helper program ----

bool isErrDecryption(const base::Error& err) {
  // The failure is recognised by its text, so this holds as long as the helper passes on gpg's
  // message unchanged.
  return err.Message().find("gpg: decryption failed: No secret key") != std::string::npos;
}

// Holds nothing but the runner. Add and Delete look the entry up first, so a helper is asked to
// write just when something would change.
class program : public Helper {
 public:
  explicit program(ch::ProgramFunc run) : run_(std::move(run)) {}

  base::Result<Credentials> Get(const std::string& serverURL) override { return ch::Get(run_, serverURL); }

  base::Error Add(const Credentials& c) override {
    auto stored = Get(c.ServerURL);
    if (!stored.ok()) {
      // A missing entry and one that can no longer be decrypted are both to be written anew. Any
      // other failure ends here, before the helper is asked to store.
      if (!ch::IsErrCredentialsNotFound(stored.error()) && !isErrDecryption(stored.error())) return stored.error();
    } else if (stored->Username == c.Username && stored->Secret == c.Secret) {
      return {};
    }
    return ch::Store(run_, c);
  }

  base::Error Delete(const std::string& serverURL) override {
    auto stored = Get(serverURL);
    // An absent entry counts as deleted and runs no erase; other lookup failures, the decryption
    // one included, are returned.
    if (!stored.ok()) return ch::IsErrCredentialsNotFound(stored.error()) ? base::Error() : stored.error();
    return ch::Erase(run_, serverURL);
  }

  base::Result<std::map<std::string, std::string>> List() override { return ch::List(run_); }

 private:
  ch::ProgramFunc run_;
};

// Every operation holds the lock for its whole run, helper program included, so that two
// callers never see the cache and the helper disagree.
class cache : public Helper, public CacheBypassingHelper {
 public:
  explicit cache(std::unique_ptr<Helper> underlying) : underlying_(std::move(underlying)) {}

  base::Error Add(const Credentials& c) override {
    std::lock_guard l(m_);
    // The helper goes first: if it fails, the remembered answers stay as they were.
    if (auto err = underlying_->Add(c)) return err;
    creds_[c.ServerURL] = c;
    // get looks at the remembered failures first, so an old "not found" left here would hide the
    // new entry.
    errs_.erase(c.ServerURL);
    return {};
  }

  base::Error Delete(const std::string& serverURL) override {
    std::lock_guard l(m_);
    if (auto err = underlying_->Delete(serverURL)) return err;
    // Both maps forget the URL, so the next Get asks the helper again.
    creds_.erase(serverURL);
    errs_.erase(serverURL);
    return {};
  }

  base::Result<Credentials> Get(const std::string& serverURL) override {
    std::lock_guard l(m_);
    return get(serverURL);
  }

  base::Result<Credentials> GetBypassCache(const std::string& serverURL) override {
    std::lock_guard l(m_);
    // Forgetting first makes get run the helper; its answer, good or bad, is then remembered for
    // later calls to Get.
    creds_.erase(serverURL);
    errs_.erase(serverURL);
    return get(serverURL);
  }

  base::Result<std::map<std::string, std::string>> List() override {
    std::lock_guard l(m_);
    // A listing is always asked of the helper. It also serves to drop remembered failures whose
    // URL it lacks; failures for listed URLs stay.
    auto listed = underlying_->List();
    if (!listed.ok()) return listed;
    for (auto it = errs_.begin(); it != errs_.end();) {
      if (listed->count(it->first) == 0) {
        // The key belongs to the node that the next line erases, so it must be used before that.
        // erase returns the following position, which keeps the loop valid.
        creds_.erase(it->first);
        it = errs_.erase(it);
      } else {
        ++it;
      }
    }
    return listed;
  }

 private:
  // The caller must hold m_. The mutex is not recursive, so methods that already have it call this
  // and not Get.
  base::Result<Credentials> get(const std::string& serverURL) {
    if (auto it = errs_.find(serverURL); it != errs_.end()) return it->second;
    if (auto it = creds_.find(serverURL); it != creds_.end()) return it->second;
    auto got = underlying_->Get(serverURL);
    if (!got.ok()) {
      // Every kind of failure is remembered, so a failing helper is not run again for the same URL
      // until something drops the entry.
      errs_[serverURL] = got.error();
      return got.error();
    }
    // Filed under the URL that was asked for, whatever URL the helper's answer names.
    Credentials c{serverURL, got->Username, got->Secret};
    creds_[serverURL] = c;
    return c;
  }

  std::mutex m_;
  std::unique_ptr<Helper> underlying_;
  // A URL is in at most one of the two maps: get fills one after finding neither, and Add clears
  // the failure when it sets the credentials.
  std::unordered_map<std::string, Credentials> creds_;
  std::unordered_map<std::string, base::Error> errs_;
};

// ---- plain file ----

// All plain file operations of the process: each reads, changes and rewrites the whole file,
// so two stores adding at once would otherwise lose one entry.
std::mutex& plaintextLock() {
  // The mutex is not destroyed at exit, so a thread still running then can go on using it.
  static base::NoDestructor<std::mutex> m;
  return *m;
}

std::string rawBase64(std::string_view text) {
  std::string s = base::Base64Encode(text);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Base64 without padding: a padding character is as illegal as any other stray byte.
base::Result<std::string> decodeRawBase64(std::string_view text) {
  if (auto eq = text.find('='); eq != std::string_view::npos) {
    return base::Errorf("illegal base64 data at input byte %d", int(eq));
  }
  // One character left over carries 6 bits, too few for a byte, so no text encodes to such a
  // length.
  if (text.size() % 4 == 1) return base::Errorf("illegal base64 data at input byte %d", int(text.size() - 1));
  std::string padded(text);
  // Six characters get two padding characters. The outer remainder turns a padding of 4 into 0
  // when the length already fits.
  padded.append((4 - padded.size() % 4) % 4, '=');
  return base::Base64Decode(padded);
}

// The user name and secret of an "auth" value; the secret may hold ":".
base::Result<std::pair<std::string, std::string>> decodeBase64(std::string_view auth) {
  auto text = decodeRawBase64(auth);
  if (!text.ok()) return text.error();
  // The first colon divides: "me:pa:ss" is user "me" with secret "pa:ss".
  auto colon = text->find(':');
  if (colon == std::string::npos) return base::Error::New("no stored credentials");
  return std::pair{text->substr(0, colon), text->substr(colon + 1)};
}

using Auths = std::map<std::string, std::string>;  // server URL -> "auth"

// Keeps just the path and reads the file anew for each call, so changes by other stores show up at
// once.
class plaintext : public Helper {
 public:
  explicit plaintext(std::string path) : path_(std::move(path)) {}

  base::Error Add(const Credentials& c) override {
    std::lock_guard l(plaintextLock());
    // A missing file starts an empty set, but one that cannot be read or parsed stops here, before
    // save could overwrite it.
    auto auths = loadOrEmpty();
    if (!auths.ok()) return auths.error();
    (*auths)[c.ServerURL] = rawBase64(c.Username + ":" + c.Secret);
    return save(*auths);
  }

  base::Error Delete(const std::string& serverURL) override {
    std::lock_guard l(plaintextLock());
    auto auths = loadOrEmpty();
    if (!auths.ok()) return auths.error();
    // The URL stays as a key with an empty value. An unknown URL adds no key, though the file is
    // still rewritten.
    if (auto it = auths->find(serverURL); it != auths->end()) it->second.clear();
    return save(*auths);
  }

  base::Result<Credentials> Get(const std::string& serverURL) override {
    std::lock_guard l(plaintextLock());
    auto auths = load();
    if (!auths.ok()) return auths.error();
    auto it = auths->find(serverURL);
    // An emptied entry counts as missing, the same as a URL that was not there.
    if (it == auths->end() || it->second.empty()) return base::Error::New("No stored credential for " + serverURL);
    auto pair = decodeBase64(it->second);
    if (!pair.ok()) return pair.error();
    return Credentials{serverURL, pair->first, pair->second};
  }

  base::Result<std::map<std::string, std::string>> List() override {
    std::lock_guard l(plaintextLock());
    auto auths = load();
    if (!auths.ok()) {
      // With no file there is simply nothing to list; Get, in contrast, passes the error on.
      if (isNotExist(auths.error())) return std::map<std::string, std::string>{};
      return auths.error();
    }
    std::map<std::string, std::string> out;
    for (const auto& [url, auth] : *auths) {
      if (auth.empty()) continue;
      // An entry that does not decode is left out, so that it does not hide the others.
      if (auto pair = decodeBase64(auth); pair.ok()) out[url] = pair->first;
    }
    return out;
  }

 private:
  base::Result<Auths> load() {
    auto data = jsonutil::ReadBytes(path_);
    if (!data.ok()) return data.error();
    auto parsed = parseAuths(*data);
    // Just parse errors get the prefix; a read error is passed on as it is, so that isNotExist
    // still recognises it.
    if (!parsed.ok()) return base::Wrap(parsed.error(), "parsing JSON");
    return parsed;
  }

  base::Result<Auths> loadOrEmpty() {
    auto auths = load();
    if (!auths.ok() && isNotExist(auths.error())) return Auths{};
    return auths;
  }

  // The other top-level members of the file stay as they are.
  base::Error save(const Auths& auths) {
    // Callers hold the lock and have already loaded the file, so an empty object is the start for
    // a file that does not exist yet.
    base::json::Any file = base::json::Any::object();
    if (auto data = jsonutil::ReadBytes(path_); data.ok()) {
      if (auto current = parseObject(*data); current.ok()) file = std::move(*current);
    }
    for (auto it = file.begin(); it != file.end();) {
      // Removes the member in any letter case; an "Auths" left over would stand beside the new
      // "auths" as a second list.
      it = base::EqualFold(it.key(), "auths") ? file.erase(it) : std::next(it);
    }
    base::json::Any entries = base::json::Any::object();
    for (const auto& [url, auth] : auths) {
      entries[url] = base::json::Any::object();
      // An emptied entry is written as {}, which parseAuths reads back as "".
      if (!auth.empty()) entries[url]["auth"] = auth;
    }
    file["auths"] = std::move(entries);
    // The secrets are merely encoded, so the file is readable and writable by its owner alone.
    return jsonutil::WriteBytes(path_, file.dump(2) + "\n", 0600);
  }

  std::string path_;
};

}  // namespace

// A missing or null "auths" is an empty map. One entry of the wrong type fails the whole parse, so
// a store does not rewrite the file without an entry it could not understand.
base::Result<std::map<std::string, std::string>> parseAuths(std::string_view data) {
  auto file = parseObject(data);
  if (!file.ok()) return file.error();
  Auths out;
  const base::json::Any* auths = Member(*file, "auths");
  if (!auths || auths->is_null()) return out;
  if (!auths->is_object()) return base::Error::New("json: cannot unmarshal auths into map");
  for (auto it = auths->begin(); it != auths->end(); ++it) {
    if (it->is_null()) {
      out[it.key()] = "";
      continue;
    }
    if (!it->is_object()) return base::Errorf("json: cannot unmarshal auths[%q] into an entry", it.key());
    const base::json::Any* auth = Member(*it, "auth");
    if (auth && !auth->is_null() && !auth->is_string()) {
      return base::Errorf("json: cannot unmarshal auths[%q].auth into string", it.key());
    }
    out[it.key()] = auth && auth->is_string() ? auth->get<std::string>() : "";
  }
  return out;
}

std::string loadSettings(const std::string& path) {
  std::string name(kDefaultHelper);
  auto data = jsonutil::ReadBytes(path);
  if (!data.ok()) {
    // A missing file is normal for a user who has changed no setting, so it gives no warning.
    if (!isNotExist(data.error())) Log().Warnf("Unable to read config file %s: %s", path, data.error());
    return name;
  }
  auto settings = parseObject(*data);
  if (!settings.ok()) {
    Log().Warnf("Unable to parse config file %s: %s", path, settings.error());
    return name;
  }
  // A value that is not a string leaves the default in place.
  if (const auto* v = Member(*settings, "CredentialHelper"); v && v->is_string()) name = v->get<std::string>();
  return name;
}

std::string LoadSettings() { return loadSettings(paths::UserPaths().GroupDir("settings-store.json")); }

std::string PlaintextPath() { return paths::Home(".norvak", "plaintext-passwords.json"); }

std::shared_ptr<Helper> NewCachedHelper(cli::credentialhelper::ProgramFunc run) {
  // The cache is the sole owner of the program store, so no call can reach it around the cache.
  return std::make_shared<cache>(std::make_unique<program>(std::move(run)));
}

std::shared_ptr<Helper> NewPlaintext(std::string path) { return std::make_shared<plaintext>(std::move(path)); }

std::shared_ptr<Helper> GetHelper(const std::string& name) {
  // The comparison is exact: "Plaintext" would be looked up as a program.
  if (name == kPlaintext) return NewPlaintext(PlaintextPath());
  std::string resolved = name;
  // The installed helper wins over one on the search path. If neither is found the bare name is
  // kept, and the failure shows when the helper is first run.
  if (auto installed = paths::InstallPaths().CredentialsHelperBinary(name); installed.ok()) {
    resolved = *installed;
  } else if (auto found = base::LookPath(name); found.ok()) {
    resolved = *found;
  }
  return NewCachedHelper(cli::credentialhelper::NewShellProgramFunc(resolved));
}

}  // namespace norvak::credentialdesktop
