#include "common/pkg/tarcache/untar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/archive/archive.h"
#include "common/pkg/tarcache/tar_reader.h"
#include "platform/beneath.h"
#include "platform/fd.h"
#include "platform/filepath.h"

namespace norvak::tarcache {
namespace {

using platform::Fd;

// Opens rel below root; the kernel refuses any step ("..", a symbolic link, a mount) that
// would lead out of root.
Fd OpenBeneath(int rootfd, const std::string& rel, int flags, mode_t mode = 0) {
  return Fd(platform::OpenBeneath(rootfd, rel, flags, mode));
}

// The error of a failed step at path; a step the kernel refused because it would leave the
// root reads as the same refusal the path checks give.
base::Error StepError(const char* op, const std::string& path, const std::string& root, int code) {
  if (code == EXDEV) return base::Errorf("archive file %q escapes %q", path, root);
  return base::PathErrno(op, path, code);
}

// Where an entry lands: the folder that holds it, opened beneath the root, and its last
// element, so that the entry itself is made without following anything.
struct Place {
  std::string path;  // as the checks answered it, for messages
  std::string rel;   // relative to the root, for the kernel
  Fd parent;
  std::string base;
};

class Extractor {
 public:
  Extractor(std::string root, Fd rootfd, UntarOptions options)
      : root_(std::move(root)), rootfd_(std::move(rootfd)), options_(options) {}

  base::Error Run(Reader& tr) {
    std::vector<Header> links;
    for (;;) {
      auto h = tr.Next();
      if (!h.ok()) {
        if (base::Is(h.error(), base::ErrEOF)) break;
        return h.error();
      }
      auto path = archive::CheckRelative(root_, h->Name);
      if (!path.ok()) return path.error();
      if (options_.makeParents) {
        if (auto err = MakeParents(h->Name, *path)) return err;
      }
      if (h->Typeflag == '1' || h->Typeflag == '2') {
        // Made last, so that no entry of this archive is ever written through a link of it.
        if (h->Typeflag == '2')
          if (auto err = archive::CheckSymlink(root_, h->Name, h->Linkname)) return err;
        links.push_back(std::move(*h));
        continue;
      }
      if (auto err = Apply(*h, *path, tr)) return err;
    }
    // A link may escape only through links made after it (l -> "s/../x", then s -> "."), so
    // every link is checked once all of them stand, and also when one of them failed.
    base::Error err;
    std::vector<std::string> made;
    for (const auto& h : links) {
      err = Link(h, made);
      if (err) break;
    }
    auto escaped = RemoveEscaping(made);
    return err ? err : escaped;
  }

 private:
  // rel of the entry called name: the lexical path below the root.
  base::Result<std::string> RelOf(std::string_view name) const {
    auto rel = archive::Rel(root_, platform::Join(root_, name));
    if (!rel.ok()) return rel.error();
    return *rel;
  }

  base::Result<Place> PlaceOf(std::string_view name, std::string path) const {
    auto rel = RelOf(name);
    if (!rel.ok()) return rel.error();
    if (*rel == ".") return base::NewPathError("open", path, base::Errno(EEXIST));
    Place p{std::move(path), *rel, Fd(), platform::Base(*rel)};
    p.parent = OpenBeneath(rootfd_.get(), platform::Dir(*rel), O_PATH | O_DIRECTORY);
    if (!p.parent.ok()) return StepError("open", platform::Dir(p.path), root_, errno);
    return p;
  }

  base::Error Apply(const Header& h, const std::string& path, Reader& tr) {
    switch (h.Typeflag) {
      case '0': return WriteFile(h, path, tr);
      case '3': return Node(h, path, S_IFCHR, "mknod %s S_IFCHR");
      case '4': return Node(h, path, S_IFBLK, "mknod %s S_IFBLK");
      case '5': return Dir(h, path);
      case '6': {
        auto p = PlaceOf(h.Name, path);
        if (!p.ok()) return p.error();
        if (::mkfifoat(p->parent.get(), p->base.c_str(), static_cast<mode_t>(h.Mode & 07777)) != 0)
          return base::Wrap(base::Errno(errno), base::Sprintf("mkfifo %s %d", path, h.Mode));
        return {};
      }
      default: return base::Errorf("unhandled tar.Typeflag: %s", std::string(1, h.Typeflag));
    }
  }

  base::Error WriteFile(const Header& h, const std::string& path, Reader& tr) {
    auto rel = RelOf(h.Name);
    if (!rel.ok()) return rel.error();
    auto perm = static_cast<mode_t>(h.Mode & 0777);
    Fd f = OpenBeneath(rootfd_.get(), *rel, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, perm);
    if (!f.ok() && errno == EEXIST) {
      // An existing file is cut and rewritten; an existing link is followed, but only to a
      // place beneath the root. O_NONBLOCK keeps a FIFO standing there from blocking the open.
      f = OpenBeneath(rootfd_.get(), *rel, O_WRONLY | O_TRUNC | O_NONBLOCK);
      struct stat st {};
      if (f.ok() && (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)))
        return base::NewPathError("open", path, base::Errno(EEXIST));
      if (f.ok()) ::fcntl(f.get(), F_SETFL, 0);
    }
    if (!f.ok()) return StepError("open", path, root_, errno);
    char buf[32 * 1024];
    for (;;) {
      auto n = tr.Read(buf, sizeof buf);
      if (!n.ok()) {
        if (base::Is(n.error(), base::ErrEOF)) break;
        return n.error();
      }
      for (size_t off = 0; off < *n;) {
        ssize_t w = ::write(f.get(), buf + off, *n - off);
        if (w < 0) {
          if (errno == EINTR) continue;
          return base::PathErrno("write", path, errno);
        }
        off += static_cast<size_t>(w);
      }
    }
    if (f.Close() != 0) return base::PathErrno("close", path, errno);
    return {};
  }

  base::Error Node(const Header& h, const std::string& path, mode_t kind, const char* what) {
    auto p = PlaceOf(h.Name, path);
    if (!p.ok()) return p.error();
    if (::mknodat(p->parent.get(), p->base.c_str(), kind | static_cast<mode_t>(h.Mode & 07777), makedev(0, 0)) != 0)
      return base::Wrap(base::Errno(errno), base::Sprintf(what, path));
    return {};
  }

  // The folders above an entry that the archive does not list, made as its folders are.
  base::Error MakeParents(const std::string& name, const std::string& path) {
    const std::string parent = platform::Dir(name);
    if (parent.empty() || parent == "." || parent == "/") return {};
    Header d;
    d.Name = parent;
    return Dir(d, platform::Dir(path));
  }

  base::Error Dir(const Header& h, const std::string& path) {
    auto rel = RelOf(h.Name);
    if (!rel.ok()) return rel.error();
    if (OpenBeneath(rootfd_.get(), *rel, O_PATH).ok()) return {};
    // Made one element at a time, each resolved beneath the root again.
    std::string sofar;
    for (const auto& elem : base::Split(*rel, "/")) {
      if (elem.empty() || elem == ".") continue;
      Fd parent = OpenBeneath(rootfd_.get(), sofar.empty() ? "." : sofar, O_PATH | O_DIRECTORY);
      if (!parent.ok()) return StepError("mkdir", path, root_, errno);
      if (::mkdirat(parent.get(), elem.c_str(), 0755) != 0 && errno != EEXIST)
        return base::PathErrno("mkdir", path, errno);
      sofar = sofar.empty() ? elem : sofar + "/" + elem;
    }
    if (!OpenBeneath(rootfd_.get(), *rel, O_PATH | O_DIRECTORY).ok()) return StepError("mkdir", path, root_, errno);
    return {};
  }

  base::Error Link(const Header& h, std::vector<std::string>& made) {
    // The checks run again: the tree may have changed since the entry was read.
    auto path = archive::CheckRelative(root_, h.Name);
    if (!path.ok()) return path.error();
    auto p = PlaceOf(h.Name, *path);
    if (!p.ok()) return p.error();
    if (h.Typeflag == '1') {
      auto target = archive::CheckRelative(root_, h.Linkname);
      if (!target.ok()) return target.error();
      auto t = PlaceOf(h.Linkname, *target);
      if (!t.ok()) return t.error();
      // A hard link to a symbolic link is that link under a second name: it is checked too.
      if (::linkat(t->parent.get(), t->base.c_str(), p->parent.get(), p->base.c_str(), 0) != 0)
        return base::Errorf("link %s %s: %w", *target, *path, base::Errno(errno));
      made.push_back(p->rel);
      return {};
    }
    if (auto err = archive::CheckSymlink(root_, h.Name, h.Linkname)) return err;
    if (::symlinkat(h.Linkname.c_str(), p->parent.get(), p->base.c_str()) != 0)
      return base::Errorf("symlink %s %s: %w", h.Linkname, *path, base::Errno(errno));
    made.push_back(p->rel);
    return {};
  }

  // Resolves each link made, fully and by the kernel through whatever links the tree now
  // holds; one whose destination leaves the root is removed. The first escape is returned.
  base::Error RemoveEscaping(const std::vector<std::string>& made) const {
    base::Error first;
    for (const auto& rel : made) {
      const int code = OpenBeneath(rootfd_.get(), rel, O_PATH).ok() ? 0 : errno;
      // A link whose destination could not be told (the kernel kept answering EAGAIN) goes too.
      if (code != EXDEV && code != EAGAIN) continue;
      std::string path = platform::Join(root_, rel);
      base::Error err = code == EXDEV ? base::Errorf("archive file %q escapes %q", path, root_)
                                      : base::PathErrno("resolve", path, code);
      Fd parent = OpenBeneath(rootfd_.get(), platform::Dir(rel), O_PATH | O_DIRECTORY);
      if (!parent.ok() || ::unlinkat(parent.get(), platform::Base(rel).c_str(), 0) != 0)
        err = base::Join({err, base::PathErrno("remove", path, errno)});
      if (!first) first = err;
    }
    return first;
  }

  std::string root_;
  Fd rootfd_;
  UntarOptions options_;
};

}  // namespace

base::Error UntarTo(httpclient::ReadCloser& in, std::string_view directory, UntarOptions options) {
  std::string root(directory);
  Fd rootfd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootfd.ok()) return base::PathErrno("open", root, errno);
  Reader tr(in);
  return Extractor(root, std::move(rootfd), options).Run(tr);
}

}  // namespace norvak::tarcache
