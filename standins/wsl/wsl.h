// wsl: the stand-in of the WSL command over a folder of distributions (NORVAK_WSL_DIR, else
// "wsl" under the known-folders root).
//
// A distribution is a folder tree imported from a tar archive; it runs in a local VM of its
// own whose read-only lower layer is that tree (its changes persist in the VM's upper
// layer beside it). A running distribution's VM is held by a keeper process, started on
// the first command that enters the distribution and stopped by --terminate or
// --unregister. WSL's own messages are written in UTF-16LE, as WSL versions that ignore
// WSL_UTF8 write them; output of commands inside a distribution passes through unchanged.
//
//   wsl -l -v --all | --import NAME DIR TARBALL [--version N] | --terminate NAME |
//       --unregister NAME | --version | --status |
//       [-d NAME] [-u USER] (-e CMD ARGS... | [--] COMMAND LINE...)
#pragma once

#include <string>
#include <vector>

namespace norvak::wsl {

// Runs one command line (without the program name); the exit status.
int Main(const std::vector<std::string>& args);

// Text as WSL writes its own messages: UTF-16LE.
std::string ToUTF16LE(std::string_view utf8);

}  // namespace norvak::wsl
