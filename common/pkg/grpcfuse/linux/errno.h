// The Linux error numbers that file operations answer the virtual machine with, and the
// open flags it sends.
#pragma once

#include <cstdint>
#include <string>

namespace norvak::grpcfuse::linux {

// The names the server answers with (k + the Linux name: the C library defines the bare
// names as macros). The enumeration's own values never leave the process;
// Code gives the Linux number.
enum class Errno : int32_t {
  kOK = INT32_MIN,
  kEACCES,
  kEBUSY,
  kEAGAIN,
  kEINVAL,
  kEIO,
  kENOENT,
  kENOSYS,
  kENODATA,
  kENOTDIR,
  kEISDIR,
  kEPERM,
  kERANGE,
  kEXDEV,
  kEBADF,
  kENODEV,
  kEROFS,
  kEEXIST,
  kENOTEMPTY,
  kEOPNOTSUPP,
  kENAMETOOLONG,
  kEMFILE,
  kENFILE,
};

// "OK", "ENOENT", ...; "unrecognised Status code %d" for a value outside the table.
std::string String(Errno e);
// The Linux number; a value outside the table logs and answers EIO's.
int32_t Code(Errno e);

// Linux open flags as the virtual machine sends them.
struct OpenFlag {
  int32_t value = 0;
  int32_t Mode() const { return value & 3; }
  bool HasWrite() const { return Mode() != 0; }
  // The flags to open a host file with: the access mode (3 read as 2), O_CREAT and O_EXCL.
  int32_t Flag() const;
  // "O_RDWR|O_CREATE|O_EXCL" for log lines.
  std::string String() const;
};

inline constexpr int32_t kOCreat = 0x40, kOExcl = 0x80;

}  // namespace norvak::grpcfuse::linux
