/*
 * Does the file access behind the header's templates: both writers create the parent folders
 * before handing the bytes to the atomic writer, and the reader tells open failures from read
 * failures.
 */
#include "common/pkg/jsonutil/jsonutil.h"

#include "base/file.h"
#include "common/pkg/paths/filepath.h"
#include "platform/atomicwriter.h"

namespace norvak::jsonutil {

base::Error WriteBytes(std::string_view path, std::string_view data, mode_t perm) {
  if (base::Error err = paths::MkdirAll(paths::Dir(path), 0755)) return base::Wrap(err, "saving JSON");
  return platform::atomicwriter::WriteFile(path, data, perm);
}

base::Error WriteBytesIfChanged(std::string_view path, std::string_view data, mode_t perm) {
  if (base::Error err = paths::MkdirAll(paths::Dir(path), 0755)) return base::Wrap(err, "saving JSON");
  return platform::atomicwriter::WriteFileIfChanged(path, data, perm);
}

base::Result<std::string> ReadBytes(std::string_view path) {
  auto data = base::ReadFile(path);
  if (data.ok()) return data;
  // A failed read is labelled like a decoding failure; an open failure skips this branch and keeps
  // its own form.
  if (const auto* e = base::As<base::PathError>(data.error()); e && e->op == "read") {
    return base::Wrap(data.error(), "parsing JSON");
  }
  return data.error();
}

}  // namespace norvak::jsonutil
