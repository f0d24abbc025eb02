/*
 * Decides whether the stored cluster still fits what the host hands over, mainly by comparing two
 * PKI trees file by file. requiresReset asks its questions in turn and calls pkiDiff, which leads
 * to diff; diff walks both trees and passes each relative path to compare. The two walks share one
 * set of paths already compared, so a pair is read once. Differences and missing paths mean a
 * reset, while other failures are passed up as errors.
 */
#include "osmason/pkg/init/pkg/kubernetes/drift.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "osmason/pkg/init/pkg/kubernetes/log.h"

namespace norvak::osmason::init::kubernetes {

const base::Error errFilesDifferent =
    errordef::NewNorvakDesktopError("kubevm", base::Error::New("files are different"));

namespace {

namespace fs = std::filesystem;

// Both walks must spell a path the same way, because the set of compared paths holds these
// strings.
std::string Join(const std::string& root, const std::string& rel) {
  return rel.empty() ? root : fs::path(root + "/" + rel).lexically_normal().string();
}

// Visits root and everything below it in lexical order, a folder before its contents,
// without following links; visit gets the path relative to root ("" for root itself).
base::Error Walk(const std::string& root, const std::string& rel, const std::function<base::Error(const std::string&)>& visit) {
  std::string path = Join(root, rel);
  struct stat st {};
  // lstat keeps the walk from entering a linked folder, while compare uses stat and so judges what
  // a link points to.
  if (::lstat(path.c_str(), &st) != 0) return base::PathErrno("lstat", path, errno);
  if (auto err = visit(rel)) return err;
  if (!S_ISDIR(st.st_mode)) return {};
  DIR* d = ::opendir(path.c_str());
  if (!d) return base::PathErrno("open", path, errno);
  // The names are collected and the folder closed before descending, so depth does not pile up
  // open descriptors.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting makes the first difference found the same on each run.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (auto err = Walk(root, rel.empty() ? n : rel + "/" + n, visit)) return err;
  }
  return {};
}

}  // namespace

base::Result<bool> configChecker::requiresReset() const {
  struct stat st {};
  if (::stat(kubeletConfigPath.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    return base::PathErrno("stat", kubeletConfigPath, errno);
  }
  bool reset = false;
  if (auto err = pkiDiff()) {
    // A tree whose root is missing fails in Walk with a plain not-found error that does not wrap
    // errFilesDifferent, so both kinds count as a change.
    if (!base::Is(err, errFilesDifferent) && !base::IsNotExist(err)) return base::Wrap(err, "diffing PKI");
    Log().Info("reset required - PKI has changed");
    reset = true;
  }
  auto cri = base::ReadFile(criVersionPath);
  if (!cri) {
    if (!base::IsNotExist(cri.error())) return base::Wrap(cri.error(), "checking CRI version");
    Log().Info("reset required - no CRI version detected");
    reset = true;
  } else if (*cri != kExpectedCRI) {
    Log().Infof("reset required - old CRI detected: %s", *cri);
    reset = true;
  }
  return reset;
}

base::Error diffPKI() { return diff(kStoredPKI, kGivenPKI); }

// The first walk cannot see a file that exists only on the right; the second finds it, and compare
// then reports its left path as missing.
base::Error diff(const std::string& left_root, const std::string& right_root) {
  std::string left = fs::path(left_root).lexically_normal().string();
  std::string right = fs::path(right_root).lexically_normal().string();
  std::set<std::string> compared;
  if (auto err = Walk(left, "", [&](const std::string& rel) { return compare(Join(left, rel), Join(right, rel), compared); })) {
    return err;
  }
  return Walk(right, "", [&](const std::string& rel) { return compare(Join(left, rel), Join(right, rel), compared); });
}

base::Error compare(const std::string& left, const std::string& right, std::set<std::string>& compared) {
  if (!compared.insert(left).second) return {};
  struct stat ls {}, rs {};
  for (auto [path, st] : {std::pair{&left, &ls}, std::pair{&right, &rs}}) {
    if (::stat(path->c_str(), st) != 0) {
      int e = errno;
      if (e == ENOENT) return base::Errorf("path %s does not exist: %w", *path, errFilesDifferent);
      return base::Errorf("stat %s: %w", *path, base::PathErrno("stat", *path, e));
    }
  }
  bool ldir = S_ISDIR(ls.st_mode), rdir = S_ISDIR(rs.st_mode);
  // The contents of two folders are not looked at here, since the walks visit them one by one.
  if (ldir && rdir) return {};
  if (ldir) return base::Errorf("path %s is a directory: %w", left, errFilesDifferent);
  if (rdir) return base::Errorf("path %s is a directory: %w", right, errFilesDifferent);
  Log().Infof("comparing %s with %s", left, right);
  auto l = base::ReadFile(left);
  if (!l) return base::Errorf("reading file %s: %w", left, l.error());
  auto r = base::ReadFile(right);
  if (!r) return base::Errorf("reading file %s: %w", right, r.error());
  if (*l != *r) return errFilesDifferent;
  return {};
}

}  // namespace norvak::osmason::init::kubernetes
