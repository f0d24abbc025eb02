/*
 * Answers each question in up to three stages: the probe mode, then the file-system type, then a
 * temporary file in the folder itself. The functions that take a Directory work through its
 * descriptor; the by-path ones ask for the type by path and open a Directory when a test file is
 * needed. A type query that fails counts as an unknown type, so the test file decides. Failures of
 * the probe travel inside Answer, while an unusable mode panics before the file system is touched.
 */
#include "sync/pkg/filesystem/behavior/behavior.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <functional>

#include "base/panic.h"

namespace norvak::sync::filesystem::behavior {

namespace {

constexpr long kExtMagic = 0xEF53;
constexpr long kNFSMagic = 0x6969;
constexpr std::string_view kExecutabilityTestPrefix = ".syncwright-temporary-executability-test";
// The composed spelling (U+00E9); the decomposed one is made with the library's NFD.
constexpr std::string_view kUnicodeTestPrefix = ".syncwright-temporary-unicode-test-\xc3\xa9ntry";

// FormatUnknown is the result that sends callers on to a test file. A recognised type is taken to
// keep executable bits and not to decompose names, so a type may be added here when both hold for
// it.
Format FromMagic(long magic) {
  if (magic == kExtMagic) return FormatEXT;
  if (magic == kNFSMagic) return FormatNFS;
  return FormatUnknown;
}

// The default mode is refused as well, so callers must resolve it to probe or assume first.
void CheckMode(ProbeMode m) {
  if (m != ::behavior::ProbeModeProbe && m != ::behavior::ProbeModeAssume) base::ThrowPanic("invalid probe mode");
}

// The library returns a buffer from malloc, so the bytes are copied into result before the free.
// The composed letter c3 a9 becomes 65 cc 81, which makes the decomposed prefix one byte longer.
std::string Decomposed(std::string_view composed) {
  utf8proc_uint8_t* out = utf8proc_NFD(reinterpret_cast<const utf8proc_uint8_t*>(std::string(composed).c_str()));
  std::string result(reinterpret_cast<char*>(out));
  std::free(out);
  return result;
}

// The by-path probes make their test file in the folder itself (links followed, as a path is).
base::Result<std::unique_ptr<Directory>> OpenForProbe(const std::string& path) {
  int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return base::Wrap(base::Errno(errno), "unable to create test file");
  return std::make_unique<Directory>(dfd, path);
}

// A stored mode of 0700 gives 0700 & 0111 = 0100 and passes. A file system that reports 0777 for
// everything gives 0111, and one that drops the bits gives 0; both fail.
bool ExecutableByOwnerOnly(mode_t mode) { return (mode & 0111) == 0100; }

// A listing with neither spelling is an error and not a "no", because the file was created just
// before.
Answer UnicodeAnswer(const std::vector<std::string>& names, const std::string& composed, const std::string& decomposed) {
  for (const auto& n : names) {
    if (n == decomposed) return {true, true, {}};
    if (n == composed) return {false, true, {}};
  }
  return {false, true, base::Error::New("unable to find test file after creation")};
}

}  // namespace

bool IsDefault(ProbeMode m) { return m == ::behavior::ProbeModeDefault; }
bool Supported(ProbeMode m) { return m == ::behavior::ProbeModeProbe || m == ::behavior::ProbeModeAssume; }

std::string Description(ProbeMode m) {
  switch (m) {
    case ::behavior::ProbeModeDefault: return "Default";
    case ::behavior::ProbeModeProbe: return "Probe";
    case ::behavior::ProbeModeAssume: return "Assume";
    default: return "Unknown";
  }
}

std::string MarshalText(ProbeMode m) {
  switch (m) {
    case ::behavior::ProbeModeDefault: return "";
    case ::behavior::ProbeModeProbe: return "probe";
    case ::behavior::ProbeModeAssume: return "assume";
    default: return "unknown";
  }
}

// The empty text that MarshalText gives for the default mode is rejected here, so that mode does
// not survive a round trip. On failure m keeps its value.
base::Error UnmarshalText(std::string_view text, ProbeMode& m) {
  if (text == "probe") m = ::behavior::ProbeModeProbe;
  else if (text == "assume") m = ::behavior::ProbeModeAssume;
  else return base::Error::New("unknown probe mode specification: " + std::string(text));
  return {};
}

base::Result<Format> Query(const Directory& d) {
  struct statfs st;
  int rc;
  do rc = ::fstatfs(d.Descriptor(), &st);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Wrap(base::Errno(errno), "unable to query filesystem metadata");
  return FromMagic(static_cast<long>(st.f_type));
}

base::Result<Format> QueryByPath(const std::string& path) {
  struct statfs st;
  int rc;
  do rc = ::statfs(path.c_str(), &st);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Wrap(base::Errno(errno), "unable to query filesystem metadata");
  return FromMagic(static_cast<long>(st.f_type));
}

Answer PreservesExecutability(Directory& d, ProbeMode mode) {
  CheckMode(mode);
  if (mode == ::behavior::ProbeModeAssume) return {true, false, {}};
  // A failed query is not reported; it falls through to the test file like an unknown type.
  if (auto f = Query(d); f.ok() && *f != FormatUnknown) return {true, false, {}};
  auto temp = d.CreateTemporaryFile(kExecutabilityTestPrefix);
  if (!temp.ok()) return {false, true, base::Wrap(temp.error(), "unable to create test file")};
  Answer answer{false, true, {}};
  struct stat st;
  // The file was created with mode 0600, so the execute bit has to be added and then read back to
  // see whether it was kept.
  if (::fchmod(temp->file->Descriptor(), 0700) != 0)
    answer.err = base::Wrap(base::Errno(errno), "unable to mark test file as executable");
  else if (::fstat(temp->file->Descriptor(), &st) != 0)
    answer.err = base::Wrap(base::Errno(errno), "unable to check test file executability");
  else
    answer.value = ExecutableByOwnerOnly(st.st_mode);
  // Cleanup errors are dropped so that they cannot replace the answer already found.
  temp->file->Close().IgnoreError();
  d.RemoveFile(temp->name).IgnoreError();
  return answer;
}

Answer PreservesExecutabilityByPath(const std::string& path, ProbeMode mode) {
  CheckMode(mode);
  if (mode == ::behavior::ProbeModeAssume) return {true, false, {}};
  if (auto f = QueryByPath(path); f.ok() && *f != FormatUnknown) return {true, false, {}};
  auto d = OpenForProbe(path);
  // probeFileUsed is true here although no file was made: it tells that the probe path was taken.
  if (!d.ok()) return {false, true, d.error()};
  return PreservesExecutability(**d, mode);
}

// The slow probe: a file made with the composed spelling, then a fresh listing.
Answer ProbeUnicode(Directory& d, const std::function<base::Result<std::vector<std::string>>()>& list) {
  auto temp = d.CreateTemporaryFile(kUnicodeTestPrefix);
  if (!temp.ok()) return {false, true, base::Wrap(temp.error(), "unable to create test file")};
  const std::string composed = temp->name;
  // The two names differ in the prefix alone. The generated part is decimal digits, which
  // normalisation leaves as they are, so it is carried over byte for byte.
  const std::string decomposed = Decomposed(kUnicodeTestPrefix) + composed.substr(kUnicodeTestPrefix.size());
  // Runs on every return below, after the listing has been taken. If the file cannot be removed
  // under the name it was created with, the decomposed name is tried. The references stay valid
  // because both strings are declared earlier and so are destroyed later.
  struct Cleanup {
    Directory& d;
    const std::string &composed, &decomposed;
    ~Cleanup() {
      if (d.RemoveFile(composed)) d.RemoveFile(decomposed).IgnoreError();
    }
  } cleanup{d, composed, decomposed};
  if (auto err = temp->file->Close()) return {false, true, base::Wrap(err, "unable to close test file")};
  auto names = list();
  if (!names.ok()) return {false, true, names.error()};
  return UnicodeAnswer(*names, composed, decomposed);
}

Answer DecomposesUnicode(Directory& d, ProbeMode mode) {
  CheckMode(mode);
  // Assuming means "no" here but "yes" for executability: in both cases the answer given for the
  // recognised types.
  if (mode == ::behavior::ProbeModeAssume) return {false, false, {}};
  if (auto f = Query(d); f.ok() && *f != FormatUnknown) return {false, false, {}};
  return ProbeUnicode(d, [&]() -> base::Result<std::vector<std::string>> {
    // Opening "." gives a second descriptor with its own read position, so the listing starts at
    // the beginning and the position of d is not moved.
    auto again = d.OpenDirectory(".");
    if (!again.ok()) return base::Wrap(again.error(), "unable to re-open directory");
    auto names = (*again)->ReadContentNames();
    (*again)->Close().IgnoreError();
    if (!names.ok()) return base::Wrap(names.error(), "unable to read directory content names");
    return names;
  });
}

Answer DecomposesUnicodeByPath(const std::string& path, ProbeMode mode) {
  CheckMode(mode);
  if (mode == ::behavior::ProbeModeAssume) return {false, false, {}};
  if (auto f = QueryByPath(path); f.ok() && *f != FormatUnknown) return {false, false, {}};
  auto d = OpenForProbe(path);
  if (!d.ok()) return {false, true, d.error()};
  return ProbeUnicode(**d, [&]() -> base::Result<std::vector<std::string>> {
    auto contents = DirectoryContentsByPath(path);
    if (!contents.ok()) return base::Wrap(contents.error(), "unable to read directory contents");
    std::vector<std::string> names;
    for (auto& m : *contents) names.push_back(m.Name);
    return names;
  });
}

}  // namespace norvak::sync::filesystem::behavior
