// The system clipboard. This machine has no desktop session, so the clipboard is a file that
// holds the last text written: NORVAK_CLIPBOARD_FILE, else ".clipboard" in the known-folders
// root. Writes replace it whole, so a reader sees either the old text or the new.
#pragma once

#include <string>

#include "base/result.h"

namespace norvak::platform::clipboard {

// The clipboard's file; "" when there is no place for it.
std::string Path();
// Opens access to the clipboard; fails when there is no place for it.
base::Error Init();
base::Error WriteText(const std::string& text);
base::Result<std::string> ReadText();

}  // namespace norvak::platform::clipboard
