/*
 * Turns one credential-helper verb and its request into an Answer by calling the matching method
 * of the store. Failures, be it a bad request, a store error or an unknown verb, leave through
 * fail() with ok false; results that have a body go through json(). notFound() picks out the store
 * errors that mean a missing entry, which get and erase treat differently.
 */
#include "common/pkg/norvak-credential-desktop/serve.h"

#include "base/json.h"
#include "base/strings.h"

namespace norvak::credentialdesktop {
namespace {

namespace ch = cli::credentialhelper;

Answer fail(std::string_view text) { return {std::string(text), false}; }

// The plain file has no not-found kind of its own: a missing file or entry is one.
bool notFound(const base::Error& err) {
  return ch::IsErrCredentialsNotFound(err) || base::IsNotExist(err) ||
         base::HasPrefix(err.Message(), "No stored credential for ");
}

template <typename T>
Answer json(const T& value) {
  auto text = base::json::Marshal(value);
  if (!text.ok()) return fail(text.error().Message());
  return {*text + "\n", true};
}

}  // namespace

Answer Serve(Helper& store, const std::string& verb, const std::string& request) {
  // The request may end in a newline, which must not become part of the URL looked up.
  const std::string serverURL(base::TrimSpace(request));
  if (verb == "store") {
    Credentials creds;
    if (auto err = base::json::Unmarshal(request, creds)) return fail(err.Message());
    if (creds.ServerURL.empty()) return fail(ch::errCredentialsMissingServerURLMessage);
    if (creds.Username.empty()) return fail(ch::errCredentialsMissingUsernameMessage);
    if (auto err = store.Add(creds)) return fail(err.Message());
    return {"", true};
  }
  if (verb == "get" || verb == "erase") {
    if (serverURL.empty()) return fail(ch::errCredentialsMissingServerURLMessage);
    if (verb == "erase") {
      // Erasing an entry that is not there succeeds, so a repeated erase gives the same answer.
      if (auto err = store.Delete(serverURL); err && !notFound(err)) return fail(err.Message());
      return {"", true};
    }
    auto creds = store.Get(serverURL);
    if (!creds.ok()) return fail(notFound(creds.error()) ? ch::errCredentialsNotFoundMessage : creds.error().Message());
    // An entry with neither name nor secret counts as missing; either one is enough to return it.
    if (creds->Username.empty() && creds->Secret.empty()) return fail(ch::errCredentialsNotFoundMessage);
    Credentials answer = *creds;
    // The answer carries the trimmed URL that was asked for, whatever the store's record holds.
    answer.ServerURL = serverURL;
    return json(answer);
  }
  if (verb == "list") {
    auto all = store.List();
    if (!all.ok()) return fail(all.error().Message());
    return json(*all);
  }
  return fail("unknown credential action " + verb);
}

}  // namespace norvak::credentialdesktop
