// The command line's credential helper of the installation ("credsStore": "desktop"): answers
// the helper protocol's verbs from the store the user's settings choose, the Windows credential
// manager's helper by default or the plain file.
#include <filesystem>
#include <iostream>
#include <iterator>
#include <string>

#include "common/pkg/norvak-credential-desktop/serve.h"
#include "common/pkg/paths/paths.h"

int main(int argc, char** argv) {
  namespace cd = norvak::credentialdesktop;
  if (argc != 2) {
    std::cout << "Usage: norvak-credential-desktop <store|get|erase|list|version>\n";
    return 1;
  }
  const std::string verb = argv[1];
  if (verb == "version") {
    std::cout << "norvak-credential-desktop (norvak) v0.9.0\n";
    return 0;
  }
  norvak::paths::Init(norvak::paths::ModeHost);
  const std::string helper = cd::LoadSettings();
  // Named as its own store, it would run itself for ever.
  if (std::filesystem::path(helper).stem() == "norvak-credential-desktop") {
    std::cout << "the settings name this helper as its own credential store\n";
    return 1;
  }
  std::string request((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto answer = cd::Serve(*cd::GetHelper(helper), verb, request);
  std::cout << answer.out;
  if (!answer.ok && !answer.out.ends_with('\n')) std::cout << "\n";
  return answer.ok ? 0 : 1;
}
