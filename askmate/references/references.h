// Material from the user's project that the assistant service may ask for, always relative to
// the working directory: a summary and tree of the project, a file, the names in the working
// directory ("!listing") and the ports the running containers publish ("!used_ports"). A file
// that holds a secret never leaves the machine.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace norvak::askmate::references {

struct ContentAndLabel {
  std::string Content;
  std::string Label;
};

// "found secrets": the file was refused because the scanner found a credential in it.
const base::Error& ErrFoundSecrets();
// "unknown command": a reference beginning with "!" that is neither pseudo-reference.
const base::Error& ErrUnknownCommand();
// "file must be in the current directory".
const base::Error& ErrOutsideWorkingDirectory();

// The project summary and tree of root, entering at most maxDepth levels and showing at most
// maxFiles files per directory. The agent loop passes the working directory, 8 and 10.
base::Result<std::string> FetchProjectStructure(const base::Context& ctx, const std::string& root, int maxDepth,
                                                int maxFiles);

// One reference with its label.
base::Result<ContentAndLabel> Fetch(const base::Context& ctx, const std::string& workingDir,
                                    const std::string& reference);

// The label the user is asked about ("Do you want to send %s?").
std::string Label(std::string_view reference);

// "%d B" below 1024, else one decimal of the largest unit that leaves at least 1 ("1.5 KB").
std::string formatSize(int64_t n);

// True when the scanner finds a credential in the content.
bool scanSecrets(std::string_view name, std::string_view content);

}  // namespace norvak::askmate::references
