// A credential helper over one JSON file: answers "store", "get", "erase" and "list" as the
// helper protocol has them; the installation holds it as the Windows credential manager's
// helper. The file is $NORVAK_CREDENTIAL_STORE, by default the user's own store
// ".local/credentials/credentials.json" of the known folders. Each call is also recorded with
// the verb and, for the verbs that carry no secret, the request ("calls.jsonl" beside the store).
// $NORVAK_CREDENTIAL_FAIL set to a text makes every verb print it and exit 1.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

#include "base/json.h"
#include "platform/atomicwriter.h"
#include "platform/env.h"
#include "standins/launchrecord/launchrecord.h"

namespace {

// The helper's own wire record (read independently of the client's).
struct Entry {
  std::string ServerURL;
  std::string Username;
  std::string Secret;
};
BOOST_DESCRIBE_STRUCT(Entry, (), (ServerURL, Username, Secret))

struct Call {
  std::string Verb;
  std::string Request;  // empty for "store", whose request holds the secret
};
BOOST_DESCRIBE_STRUCT(Call, (), (Verb, Request))

int fail(const std::string& text) {
  std::cout << text << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  norvak::standins::launchrecord::Record("norvak-credential", argc, argv).IgnoreError();
  if (argc != 2) return fail("usage: norvak-credential-<suffix> store|get|erase|list");
  std::string verb = argv[1];
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());

  const char* env = std::getenv("NORVAK_CREDENTIAL_STORE");
  fs::path file = env && *env ? fs::path(env)
                              : fs::path(norvak::platform::KnownFoldersRoot()) / ".local/credentials/credentials.json";
  std::error_code made;
  fs::create_directories(file.parent_path(), made);
  {
    Call call{verb, verb == "store" ? "" : input};
    auto line = norvak::base::json::Marshal(call);
    if (FILE* f = std::fopen((file.parent_path() / "calls.jsonl").c_str(), "a")) {
      std::fprintf(f, "%s\n", line.ok() ? line->c_str() : "{}");
      std::fclose(f);
    }
  }
  if (const char* f = std::getenv("NORVAK_CREDENTIAL_FAIL"); f && *f) return fail(f);

  std::map<std::string, Entry> entries;
  if (fs::exists(file)) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (norvak::base::json::Unmarshal(text, entries)) return fail("corrupt store");
  }
  auto save = [&]() -> int {
    auto text = norvak::base::json::Marshal(entries);
    if (!text.ok() || norvak::platform::atomicwriter::WriteFile(file.string(), *text, 0600)) return fail("cannot save");
    return 0;
  };

  if (verb == "store") {
    Entry e;
    if (norvak::base::json::Unmarshal(input, e)) return fail("bad request");
    if (e.ServerURL.empty()) return fail("no credentials server URL");
    if (e.Username.empty()) return fail("no credentials username");
    entries[e.ServerURL] = e;
    return save();
  }
  if (verb == "get") {
    if (input.empty()) return fail("no credentials server URL");
    auto it = entries.find(input);
    if (it == entries.end()) return fail("credentials not found in native keychain");
    auto text = norvak::base::json::Marshal(it->second);
    std::cout << (text.ok() ? *text : "{}") << "\n";
    return 0;
  }
  if (verb == "erase") {
    if (input.empty()) return fail("no credentials server URL");
    if (entries.erase(input) == 0) return fail("credentials not found in native keychain");
    return save();
  }
  if (verb == "list") {
    std::map<std::string, std::string> users;
    for (auto& [url, e] : entries) users[url] = e.Username;
    auto text = norvak::base::json::Marshal(users);
    std::cout << (text.ok() ? *text : "{}") << "\n";
    return 0;
  }
  return fail("unknown verb " + verb);
}
