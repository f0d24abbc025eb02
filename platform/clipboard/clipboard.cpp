/*
 * Keeps the clipboard's text in a single file. Reading, writing and Init each work out its path
 * for themselves, so no state is shared and neither reading nor writing needs Init first.
 */
#include "platform/clipboard/clipboard.h"

#include <cerrno>

#include "base/file.h"
#include "platform/atomicwriter.h"
#include "platform/env.h"

namespace norvak::platform::clipboard {

std::string Path() {
  std::string path = Getenv("NORVAK_CLIPBOARD_FILE");
  if (!path.empty()) return path;
  std::string root = KnownFoldersRoot();
  // Without this check an empty root would give "/.clipboard", at the top of the file system.
  return root.empty() ? "" : root + "/.clipboard";
}

base::Error Init() {
  if (Path().empty()) return base::Error::New("clipboard: no clipboard on this machine");
  return {};
}

base::Error WriteText(const std::string& text) {
  const std::string path = Path();
  if (path.empty()) return base::Error::New("clipboard: no clipboard on this machine");
  return atomicwriter::WriteFile(path, text, 0600);
}

base::Result<std::string> ReadText() {
  const std::string path = Path();
  if (path.empty()) return base::Error::New("clipboard: no clipboard on this machine");
  return base::ReadFile(path);
}

}  // namespace norvak::platform::clipboard
