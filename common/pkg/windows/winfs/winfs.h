// Two NTFS properties removed from a file or folder: compression and encryption. On this
// machine they are the file system's compression and encryption inode flags, which stand for
// the attributes FILE_ATTRIBUTE_COMPRESSED and FILE_ATTRIBUTE_ENCRYPTED.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace norvak::windows::winfs {

inline constexpr uint32_t FILE_ATTRIBUTE_COMPRESSED = 0x800;
inline constexpr uint32_t FILE_ATTRIBUTE_ENCRYPTED = 0x4000;

// The attributes above that the file or folder carries.
base::Result<uint32_t> GetFileAttributes(const std::string& path);
// Switches compression off.
base::Error Decompress(const std::string& path);
// Decrypts; a file that is not encrypted is left as it is.
base::Error Decrypt(const std::string& path);

// The path as UTF-16 wants it: valid UTF-8 without NUL.
base::Error CheckUTF16(const std::string& path);

}  // namespace norvak::windows::winfs
