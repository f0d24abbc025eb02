// The sign-in's files: the plain credential store, rewritten whole on every change, and the
// refresh-token family's start beside it.

#include "base/format.h"
#include "common/cmd/corehost/internal/auth/signin.h"
#include "common/pkg/norvak-credential-desktop/credentials.h"
#include "common/pkg/paths/paths.h"
#include "tests/crashsafety/crashsafety.h"

namespace norvak::crashsafety {
namespace {

// The write adds a second server's credential for the same user. As the reader lists the whole
// store, losing the first one during the rewrite shows as a missing line.
StateWrite PlaintextPasswords() {
  return {
      .name = "plain credential store plaintext-passwords.json",
      .prepare =
          [] {
            auto s = credentialdesktop::NewPlaintext(credentialdesktop::PlaintextPath());
            s->Add({"https://index.example/v1/", "me", "hub-token"}).IgnoreError();
          },
      .begin =
          [] {
            // The store object is made before the function is returned, which then holds its own
            // copy of the handle, so only the Add is the write.
            auto s = credentialdesktop::NewPlaintext(credentialdesktop::PlaintextPath());
            return [s] { s->Add({"https://index.example/access-token", "me", "access"}).IgnoreError(); };
          },
      .read =
          []() -> base::Result<std::string> {
            auto s = credentialdesktop::NewPlaintext(credentialdesktop::PlaintextPath());
            auto listed = s->List();
            if (!listed.ok()) return listed.error();
            std::string out;
            // Each line has the server and the user. The secret is not part of the listing, so
            // this reading does not compare it.
            for (const auto& [url, user] : *listed) out += url + " " + user + "\n";
            return out;
          },
      .files = [] { return std::vector<std::string>{credentialdesktop::PlaintextPath()}; },
  };
}

std::string FamilyFile() { return paths::UserPaths().GroupDir("auth-token-family-creation-time.txt"); }

// Set-up and write save two fixed times, 1,700,000,000 and 1,800,000,000 seconds after the Unix
// epoch, given in nanoseconds. Fixed values make the old and new readings the same in every run.
StateWrite FamilyCreationTime() {
  return {
      .name = "sign-in token family auth-token-family-creation-time.txt",
      .prepare = [] { corehost::auth::saveFamilyCreation(FamilyFile(), base::FromUnixNano(1700000000000000000)).IgnoreError(); },
      .begin =
          [] {
            return [] { corehost::auth::saveFamilyCreation(FamilyFile(), base::FromUnixNano(1800000000000000000)).IgnoreError(); };
          },
      .read = []() -> base::Result<std::string> { return corehost::auth::readFamilyCreation(FamilyFile()).String() + "\n"; },
      .files = [] { return std::vector<std::string>{FamilyFile()}; },
  };
}

}  // namespace

// The two entries use separate files and share no state, so neither relies on the other's set-up.
std::vector<StateWrite> SignInWrites() { return {PlaintextPasswords(), FamilyCreationTime()}; }

}  // namespace norvak::crashsafety
