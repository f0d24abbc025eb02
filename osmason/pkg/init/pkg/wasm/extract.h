// Writing the entries of an archive that comes from outside (an image, an engine's copy)
// below a folder, so that no entry and no link can lead a write out of it.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"
#include "base/result.h"
#include "common/pkg/httpclient/httpclient.h"
#include "common/pkg/tarcache/tar_reader.h"

namespace norvak::osmason::init::wasm {

// The error when an entry's name could leave its folder (absolute, or holding "..").
base::Error CheckName(const std::string& name);

// Opens name below the folder dir (whose path is target, for messages) for writing,
// creating or truncating it, without following any link on the way.
base::Result<int> OpenBeneath(int dir, const std::string& target, const std::string& name, mode_t mode);

// A body that reads the open file fd and closes it.
httpclient::Body NewFileBody(int fd);
// The decompressed stream of a gzip-compressed one.
httpclient::Body NewGzipReader(httpclient::Body compressed);

// Copies the reader's current entry to fd.
base::Error WriteAll(int fd, tarcache::Reader& tr);

}  // namespace norvak::osmason::init::wasm
