// JSON files in the one format of the system's own files: indented by two blanks, a line
// break after the closing bracket, replaced atomically.
#pragma once

#include <sys/types.h>

#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace norvak::jsonutil {

// The indented form with the trailing line break; failures as "marshalling JSON: <cause>".
template <typename T>
base::Result<std::string> Marshal(const T& value) {
  auto text = base::json::MarshalIndent(value, "", "  ");
  if (!text.ok()) return base::Wrap(text.error(), "marshalling JSON");
  return *text + "\n";
}

// Marshal, then one write of all bytes.
template <typename T>
base::Error Write(std::ostream& out, const T& value) {
  auto data = Marshal(value);
  if (!data.ok()) return data.error();
  if (!out.write(data->data(), static_cast<std::streamsize>(data->size()))) return base::Error::New("short write");
  return {};
}

// Writes bytes to path atomically, first creating its folder (0755) with missing parents;
// a folder failure comes as "saving JSON: <cause>".
base::Error WriteBytes(std::string_view path, std::string_view data, mode_t perm);

template <typename T>
base::Error WriteFile(std::string_view path, const T& value, mode_t perm) {
  auto data = Marshal(value);
  if (!data.ok()) return data.error();
  return WriteBytes(path, *data, perm);
}

// As WriteBytes, but a regular file that already holds exactly data with mode perm is left
// alone: for files saved again whether or not anything changed, where the new file and its
// flushes to disk would be the larger part of the save.
base::Error WriteBytesIfChanged(std::string_view path, std::string_view data, mode_t perm);

template <typename T>
base::Error WriteFileIfChanged(std::string_view path, const T& value, mode_t perm) {
  auto data = Marshal(value);
  if (!data.ok()) return data.error();
  return WriteBytesIfChanged(path, *data, perm);
}

// The file's content; an open failure (such as does-not-exist) comes unwrapped.
base::Result<std::string> ReadBytes(std::string_view path);

// Decodes the first JSON value of the file into target (unknown members and anything
// after the value are ignored); a decoding failure comes as "parsing JSON: <cause>".
template <typename T>
base::Error ReadFile(std::string_view path, T& target) {
  auto data = ReadBytes(path);
  if (!data.ok()) return data.error();
  std::istringstream in(*data);
  base::json::Decoder dec(in);
  return base::Wrap(dec.Decode(target), "parsing JSON");
}

}  // namespace norvak::jsonutil
