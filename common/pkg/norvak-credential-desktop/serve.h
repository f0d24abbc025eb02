// The helper side of the credential-helper protocol, over one of the user's stores: what the
// program "norvak-credential-desktop" answers to one verb and its request.
#pragma once

#include <string>

#include "common/pkg/norvak-credential-desktop/credentials.h"

namespace norvak::credentialdesktop {

struct Answer {
  // The program's standard output: a JSON answer, or the failure's text.
  std::string out;
  bool ok = false;
};

// "store" reads a JSON credentials record; "get" and "erase" a server URL; "list" nothing. A
// server URL that the store does not know is answered with the protocol's not-found text.
Answer Serve(Helper& store, const std::string& verb, const std::string& request);

}  // namespace norvak::credentialdesktop
