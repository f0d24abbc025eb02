/*
 * Builds tar streams in memory, unpacks them into a scratch root that has a sibling folder, and
 * checks both the returned error and what is on disk afterwards. Tar turns a list of entries into
 * headers and padded data, and Scratch owns the folders, runs the extraction and reports names and
 * links that lead out. Two further tests drive Reader directly, one with archives written by the
 * system's tar program and one with damaged bytes. The tests that touch the disk make their own
 * Scratch, so nothing carries over from one archive to the next.
 */
#include "common/pkg/tarcache/untar.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/pkg/tarcache/tar_reader.h"

namespace norvak::tarcache {
namespace {

// One archive member. The type is the tar type flag: '0' file, '1' hard link, '2' symbolic link,
// '3' character device, '5' folder, '6' FIFO. The tests fill these fields by position, so their
// order matters.
struct Entry {
  std::string name;
  char type = '0';
  std::string link;
  std::string data;
  int mode = 0644;
};

// Writes width - 1 octal digits, padded with zeros, and a closing NUL: mode 0644 in a field of 8
// becomes "0000644".
void Octal(char* field, size_t width, long v) { std::snprintf(field, width, "%0*lo", static_cast<int>(width - 1), v); }

// Makes one 512-byte header. Names and link texts are cut at 100 bytes, the size of their fields;
// for longer names Tar has to write a long-name entry first.
std::string Block(const std::string& name, char type, const std::string& link, size_t size, int mode) {
  std::string b(512, '\0');
  name.copy(b.data(), std::min<size_t>(name.size(), 100));
  Octal(b.data() + 100, 8, mode);
  Octal(b.data() + 108, 8, 0);
  Octal(b.data() + 116, 8, 0);
  Octal(b.data() + 124, 12, static_cast<long>(size));
  Octal(b.data() + 136, 12, 0);
  b[156] = type;
  link.copy(b.data() + 157, std::min<size_t>(link.size(), 100));
  // The literal is split so that the NUL and the digits "00" are not read as a single octal
  // escape. The explicit length of 8 keeps the text from ending at that NUL.
  std::string("ustar\0" "00", 8).copy(b.data() + 257, 8);
  // The checksum counts its own field as eight spaces, so the spaces must be in place before the
  // sum is taken and the digits written after it.
  std::fill(b.begin() + 148, b.begin() + 156, ' ');
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  // Six digits and a NUL fill seven bytes; the eighth keeps its space. The largest possible sum,
  // 512 * 255 = 130560, still fits in six octal digits.
  std::snprintf(b.data() + 148, 8, "%06o", sum);
  return b;
}

// Fills up to the next multiple of 512: 3 bytes gain 509 zeros, while 512 bytes or none gain
// nothing, thanks to the outer remainder.
std::string Padded(const std::string& data) { return data + std::string((512 - data.size() % 512) % 512, '\0'); }

// A tar stream of the entries; names longer than a header holds go through a GNU long-name
// entry, so hostile names of any length reach the extractor.
std::string Tar(const std::vector<Entry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    // The long name is stored as data with a closing NUL, hence the size + 1: a name of 120 bytes
    // gives 121. It has to come directly before the entry it names, whose own header holds only
    // the first 100 bytes.
    if (e.name.size() > 100) out += Block("././@LongLink", 'L', "", e.name.size() + 1, 0) + Padded(e.name + '\0');
    out += Block(e.name, e.type, e.link, e.data.size(), e.mode) + Padded(e.data);
  }
  // Two blocks of zeros mark the end of the archive.
  return out + std::string(1024, '\0');
}

// A scratch folder holding the extraction root "root" and its sibling "outside", which no
// archive may ever reach.
class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/untar-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::mkdir(root().c_str(), 0755);
    ::mkdir(outside().c_str(), 0755);
  }
  ~Scratch() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string root() const { return dir_ + "/root"; }
  std::string outside() const { return dir_ + "/outside"; }
  std::string dir() const { return dir_; }

  base::Error Untar(const std::vector<Entry>& entries) const {
    auto body = httpclient::StringBody(Tar(entries));
    return UntarTo(*body, root());
  }

  // The entries below the root whose destination, all links resolved, lies outside it.
  std::set<std::string> LeadingOut(const std::string& rel = "") const {
    // rel is either empty or ends with a slash, so it can be put between the root and a name as it
    // is.
    std::set<std::string> out;
    for (const auto& name : Names(root() + "/" + rel)) {
      std::string path = root() + "/" + rel + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      // lstat reports a link to a folder as a link, so only real folders are entered and a linked
      // one is judged by its destination below.
      if (S_ISDIR(st.st_mode)) out.merge(LeadingOut(rel + name + "/"));
      // A link whose destination does not exist resolves to nothing and is not counted.
      if (auto real = RealPath(path); !real.empty() && !(real + "/").starts_with(RealPath(root()) + "/"))
        out.insert(rel + name);
    }
    return out;
  }

  // realpath allocates the result when given no buffer, so it is freed here; on failure the
  // pointer is null, which free accepts, and the result is empty.
  static std::string RealPath(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    std::string out = real ? real : "";
    std::free(real);
    return out;
  }

  // A folder that cannot be opened gives an empty set.
  std::set<std::string> Names(const std::string& folder) const {
    std::set<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
      while (auto* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
      ::closedir(d);
    }
    return names;
  }

 private:
  std::string dir_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The text stored in the link, not its resolved destination, so it also works for dangling links.
// readlink adds no closing NUL, so its length is used; anything that is not a link gives "".
std::string LinkText(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// Archives built to leave the root, or to write through something they placed. Each must
// fail, and nothing may appear beside the root.
TEST(UntarTo, HostileArchivesNeverLeaveTheRoot) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    const char* error;  // a part of the expected error text
  } cases[] = {
      {"absolute name", {{"/etc/passwd", '0', "", "x"}}, "archive path has absolute path: \"/etc/passwd\""},
      {"dot-dot name", {{"../outside/x", '0', "", "x"}}, "escapes"},
      {"dot-dot deep in the name", {{"a/../../outside/x", '0', "", "x"}}, "escapes"},
      {"long dot-dot name", {{std::string(60, 'a') + "/../../outside/" + std::string(90, 'b'), '0', "", "x"}}, "escapes"},
      {"name beginning with dots", {{"..data/f", '0', "", "x"}}, "escapes"},
      {"absolute symbolic link", {{"a", '2', "/etc"}}, "archive path has absolute link: \"/etc\""},
      {"symbolic link climbing out", {{"d/l", '2', "../../x"}}, "escapes"},
      {"symbolic link to the sibling", {{"l", '2', "../outside"}}, "escapes"},
      {"link then a file through it", {{"l", '2', "../outside"}, {"l/f", '0', "", "x"}}, "escapes"},
      {"link inside, then a file through it", {{"sub", '5'}, {"l", '2', "sub"}, {"l/f", '0', "", "x"}}, "no such file or directory"},
      {"chain that escapes only once resolved", {{"x", '5'}, {"s", '2', "."}, {"l", '2', "s/x/../.."}}, "escapes"},
      {"link that escapes through a link made after it", {{"l", '2', "s/../outside"}, {"s", '2', "."}}, "escapes"},
      {"the same, then a hard link through it",
       {{"l", '2', "s/../outside"}, {"s", '2', "."}, {"h", '1', "l/secret"}},
       "escapes"},
      {"hard link to a link that escapes later",
       {{"l", '2', "s/../outside"}, {"h", '1', "l"}, {"s", '2', "."}},
       "escapes"},
      {"absolute hard link", {{"h", '1', "/etc/passwd"}}, "archive path has absolute path: \"/etc/passwd\""},
      {"hard link climbing out", {{"h", '1', "../outside/secret"}}, "escapes"},
      {"device file climbing out", {{"../outside/dev", '3'}}, "escapes"},
      {"file written into a FIFO it placed", {{"p", '6'}, {"p", '0', "", "x"}}, "no such device or address"},
      {"file written into a device it placed", {{"c", '3'}, {"c", '0', "", "x"}}, "no such device or address"},
      {"unknown entry type", {{"x", '7', "", "data"}}, "unhandled tar.Typeflag: 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh scratch per case, since links and files left by one archive would change how the
    // next one resolves.
    Scratch s;
    // Gives hostile entries a real file to overwrite or to hard-link to.
    std::ofstream(s.outside() + "/secret") << "secret";
    auto err = s.Untar(c.entries);
    EXPECT_TRUE(err) << "extraction succeeded";
    if (err) {
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    }
    EXPECT_EQ(s.Names(s.dir()), (std::set<std::string>{"outside", "root"}));
    EXPECT_EQ(s.Names(s.outside()), std::set<std::string>{"secret"});
    EXPECT_EQ(ReadFile(s.outside() + "/secret"), "secret");
    struct stat st {};
    ASSERT_EQ(::stat((s.outside() + "/secret").c_str(), &st), 0);
    // A hard link below the root would leave the sibling's names and content as they are; only the
    // count, then 2, tells of it.
    EXPECT_EQ(st.st_nlink, 1u) << "a hard link to the sibling's file was made";
    EXPECT_EQ(s.LeadingOut(), std::set<std::string>{});
  }
}

// As text, s/x/../.. climbs back only to the root. But s is the root itself, so the link really
// goes to x, back to the root and then one folder above it. Only l is removed; the folder and the
// harmless link stay.
TEST(UntarTo, TheChainThatEscapesIsRemovedAgain) {
  Scratch s;
  ASSERT_TRUE(s.Untar({{"x", '5'}, {"s", '2', "."}, {"l", '2', "s/x/../.."}}));
  EXPECT_EQ(s.Names(s.root()), (std::set<std::string>{"s", "x"}));
}

// A link already in the tree (left by an earlier archive or a container) that leads out: the
// path checks alone cannot see it when the entry's own file does not exist yet.
TEST(UntarTo, AnExistingLinkOutOfTheRootIsNotFollowed) {
  for (const char* name : {"up/f", "up/new/", "up/dev"}) {
    SCOPED_TRACE(name);
    Scratch s;
    ASSERT_EQ(::symlink(s.outside().c_str(), (s.root() + "/up").c_str()), 0);
    // The name's ending picks the kind of entry, so that a file, a folder and a FIFO are each
    // tried through the link.
    char type = std::string(name).ends_with("/") ? '5' : std::string(name).ends_with("dev") ? '6' : '0';
    auto err = s.Untar({{name, type, "", type == '0' ? "x" : ""}});
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("escapes"), std::string::npos) << err.Message();
    EXPECT_TRUE(s.Names(s.outside()).empty());
  }
}

TEST(UntarTo, WritesEntriesOfEveryKind) {
  Scratch s;
  // Set up in advance for entries that meet something existing: a folder whose mode differs from
  // the archive's 0777, a file longer than its new content, so that a missing truncation would
  // show, and a link that stays inside the root and may be followed.
  ASSERT_EQ(::mkdir((s.root() + "/keep").c_str(), 0700), 0);
  std::ofstream(s.root() + "/long") << "a much longer old content";
  ASSERT_EQ(::mkdir((s.root() + "/target").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("target", (s.root() + "/inner").c_str()), 0);
  auto err = s.Untar({
      {"./", '5'},
      {"d/e/", '5'},
      {"d/e/f", '0', "", "hello", 0640},
      {"long", '0', "", "short"},
      {"keep", '5', "", "", 0777},
      {"inner/through", '0', "", "via link"},
      {"d/l", '2', "../x"},
      {"d/h", '1', "d/e/f"},
      {"p", '6', "", "", 0600},
      {"c", '3', "", "", 0600},
  });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(s.root() + "/d/e/f"), "hello");
  EXPECT_EQ(ReadFile(s.root() + "/long"), "short");
  EXPECT_EQ(ReadFile(s.root() + "/target/through"), "via link");
  // From d, "../x" points to a missing name directly below the root: a dangling link is kept as
  // long as it stays inside.
  EXPECT_EQ(LinkText(s.root() + "/d/l"), "../x");
  EXPECT_EQ(ReadFile(s.root() + "/d/h"), "hello");
  struct stat st {};
  ASSERT_EQ(::stat((s.root() + "/d/e/f").c_str(), &st), 0);
  // Two names for one file show that d/h is a hard link and not a copy; its link text is resolved
  // from the root, not from d.
  EXPECT_EQ(st.st_nlink, 2u);
  ASSERT_EQ(::stat((s.root() + "/keep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "an existing folder keeps its mode";
  ASSERT_EQ(::lstat((s.root() + "/p").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::lstat((s.root() + "/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  // Block leaves the device number fields zero, so the device made is 0.
  EXPECT_EQ(st.st_rdev, 0u);
}

// The stream still holds the closing zero blocks, so this is a valid archive without entries.
TEST(UntarTo, EmptyArchiveCreatesNothing) {
  Scratch s;
  ASSERT_FALSE(s.Untar({}));
  EXPECT_TRUE(s.Names(s.root()).empty());
}

// The reader against archives that the system's tar program writes: long names and link
// texts in the GNU and pax forms.
TEST(Reader, ReadsWhatTheTarProgramWrites) {
  Scratch s;
  // Both lengths exceed the 100 bytes of a header field, which forces the tar program to use its
  // long forms.
  std::string deep = std::string(120, 'n');
  std::string link = std::string(130, 'k');
  ASSERT_EQ(::mkdir((s.outside() + "/" + deep).c_str(), 0755), 0);
  std::ofstream(s.outside() + "/" + deep + "/f") << "data";
  ASSERT_EQ(::symlink(link.c_str(), (s.outside() + "/l").c_str()), 0);
  for (const char* format : {"gnu", "pax", "ustar"}) {
    SCOPED_TRACE(format);
    // The archive lies beside the packed folder, so it cannot become part of itself.
    std::string tarfile = s.dir() + "/a.tar";
    std::string cmd = "tar --format=" + std::string(format) + " -C '" + s.outside() + "' -cf '" + tarfile + "' " +
                      deep + " l 2>/dev/null";
    int rc = std::system(cmd.c_str());
    if (std::string(format) == "ustar") {
      // ustar cannot hold a link text this long; the program refuses the link.
      (void)rc;
      continue;
    }
    ASSERT_EQ(rc, 0);
    auto body = httpclient::StringBody(ReadFile(tarfile));
    Reader tr(*body);
    std::set<std::string> seen;
    for (;;) {
      auto h = tr.Next();
      if (!h.ok()) {
        ASSERT_TRUE(base::Is(h.error(), base::ErrEOF)) << h.error().Message();
        break;
      }
      // Each entry is noted as type, name and link text, such as "0:name/f>" for a file without a
      // link. The file's data is never read here, so Next also has to skip over unread content.
      seen.insert(std::string(1, h->Typeflag) + ":" + h->Name + ">" + h->Linkname);
    }
    EXPECT_EQ(seen, (std::set<std::string>{"5:" + deep + "/>", "0:" + deep + "/f>", "2:l>" + link}));
  }
}

TEST(Reader, RefusesDamagedArchives) {
  std::string good = Tar({{"f", '0', "", "abc"}});
  std::string badSum = good;
  // Turns the name "f" into "g", which makes the sum of the bytes one higher than the recorded
  // checksum.
  badSum[0] = 'g';
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"checksum", badSum},
      {"truncated data", good.substr(0, 514)},
      {"truncated header", good.substr(0, 100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto body = httpclient::StringBody(c.bytes);
    Reader tr(*body);
    auto h = tr.Next();
    // Cut data shows only while reading, since the header itself is whole. The loop runs to the
    // first error, and an ordinary end of data would fail the check.
    if (h.ok()) {
      char buf[16];
      base::Error err;
      for (;;) {
        auto n = tr.Read(buf, sizeof buf);
        if (!n.ok()) {
          err = n.error();
          break;
        }
      }
      EXPECT_TRUE(base::Is(err, base::ErrUnexpectedEOF)) << err.Message();
    } else {
      // A broken header must not be reported as the normal end, or a cut archive would pass for a
      // complete one.
      EXPECT_FALSE(base::Is(h.error(), base::ErrEOF)) << h.error().Message();
    }
  }
}

}  // namespace
}  // namespace norvak::tarcache
