// The sign-in's files: the plain credential store, rewritten whole on every change.

#include "base/format.h"
#include "common/pkg/norvak-credential-desktop/credentials.h"
#include "tests/crashsafety/crashsafety.h"

namespace norvak::crashsafety {
namespace {

StateWrite PlaintextPasswords() {
  return {
      .name = "plain credential store plaintext-passwords.json",
      .prepare =
          [] {
            auto s = credentialdesktop::NewPlaintext(credentialdesktop::PlaintextPath());
            (void)s->Add({"https://index.example/v1/", "me", "hub-token"});
          },
      .begin =
          [] {
            auto s = credentialdesktop::NewPlaintext(credentialdesktop::PlaintextPath());
            return [s] { (void)s->Add({"https://index.example/access-token", "me", "access"}); };
          },
      .read =
          []() -> base::Result<std::string> {
            auto s = credentialdesktop::NewPlaintext(credentialdesktop::PlaintextPath());
            auto listed = s->List();
            if (!listed.ok()) return listed.error();
            std::string out;
            for (const auto& [url, user] : *listed) out += url + " " + user + "\n";
            return out;
          },
      .files = [] { return std::vector<std::string>{credentialdesktop::PlaintextPath()}; },
  };
}

}  // namespace

std::vector<StateWrite> SignInWrites() { return {PlaintextPasswords()}; }

}  // namespace norvak::crashsafety
