// One entry of a tar stream as the reader gives it and the writer takes it.
#pragma once

#include <cstdint>
#include <string>

namespace norvak::archive {

// Type flags of the POSIX tar format.
inline constexpr char kTypeReg = '0';
inline constexpr char kTypeLink = '1';
inline constexpr char kTypeSymlink = '2';
inline constexpr char kTypeChar = '3';
inline constexpr char kTypeBlock = '4';
inline constexpr char kTypeDir = '5';
inline constexpr char kTypeFifo = '6';

struct TarHeader {
  std::string name;
  // Shorthand for typeflag kTypeDir, for writers of plain folders; typeflag, when set, decides.
  bool directory = false;
  uint32_t mode = 0644;  // permission bits
  int64_t size = 0;      // of a regular file: the bytes of its content
  int64_t mtime = 0;     // seconds since the epoch
  char typeflag = 0;     // 0: kTypeDir or kTypeReg after `directory`
  std::string linkname;  // of a hard or symbolic link
  int64_t uid = 0;
  int64_t gid = 0;
  std::string uname;
  std::string gname;
  int64_t mtimeNsec = 0;
  bool hasAtime = false;  // the entry carries an access time
  int64_t atime = 0;
  int64_t atimeNsec = 0;
  uint32_t devmajor = 0;
  uint32_t devminor = 0;

  char Type() const { return typeflag != 0 ? typeflag : (directory ? kTypeDir : kTypeReg); }
};

}  // namespace norvak::archive
