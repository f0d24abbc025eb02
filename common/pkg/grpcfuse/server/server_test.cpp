/*
 * Tests the error and name mappings directly, then the file service through its client stub.
 * Requests name files as the virtual machine does, while share() reaches the same folder on disk,
 * so a test can check both the answer and what really happened to the files. The counts in
 * changes_ show, for one host path, how many writes were announced and how many were ended. Within
 * a test the steps build on each other, so moving or removing one can break those after it.
 */
#include "common/pkg/grpcfuse/server/server.h"

#include <sys/stat.h>

#include "common/pkg/grpcfuse/mfsymlink/mfsymlink.h"
#include "common/pkg/grpcfuse/server/server_testing.h"

namespace norvak::grpcfuse::server {
namespace {

using namespace testing;
namespace winfs = ::norvak::platform::winfs;
using Stub = pb::PathFS::Stub;

// Gives a path in the virtual machine's form. kShareHost is the same folder in Windows form, which
// is how change notices name it.
std::string In(const std::string& rel) { return std::string(kShare) + "/" + rel; }

// The wanted values are Linux numbers: 1 EPERM, 2 ENOENT, 5 EIO, 9 EBADF, 16 EBUSY, 17 EEXIST, 22
// EINVAL, 36 ENAMETOOLONG and 39 ENOTEMPTY.
TEST(ToStatusTest, ErrnoMappings) {
  // Two wrappings are needed because the mapping looks at them: one has the form of a failed call
  // on a single path, two that of a failed rename.
  auto one = [](uint32_t c) { return base::NewPathError("open", R"(C:\x)", winfs::NewWinError(c)); };
  auto two = [](uint32_t c) {
    return base::Error(std::make_shared<winfs::LinkError>("rename", R"(C:\a)", R"(C:\b)", winfs::NewWinError(c)));
  };
  // Some rows pin down differences that are easy to lose. A sharing violation is 16 inside a path
  // or link error but 5 when bare, and a not-found error wrapped twice is no longer recognised and
  // falls to 5.
  struct {
    const char* name;
    base::Error err;
    int32_t want;
  } cases[] = {
      {"none", {}, 0},
      {"path not found under a path error", one(winfs::ERROR_PATH_NOT_FOUND), 2},
      {"bad net path", winfs::NewWinError(winfs::ERROR_BAD_NETPATH), 2},
      {"bare invalid name", winfs::NewWinError(winfs::ERROR_INVALID_NAME), 2},
      {"does not exist", base::ErrNotExist, 2},
      {"bare directory not empty", winfs::NewWinError(winfs::ERROR_DIR_NOT_EMPTY), 17},
      {"file exists", one(winfs::ERROR_FILE_EXISTS), 17},
      {"rename access denied", two(winfs::ERROR_ACCESS_DENIED), 1},
      {"permission", base::ErrPermission, 1},
      {"rename sharing violation", two(winfs::ERROR_SHARING_VIOLATION), 16},
      {"open sharing violation", one(winfs::ERROR_SHARING_VIOLATION), 16},
      {"bare sharing violation", winfs::NewWinError(winfs::ERROR_SHARING_VIOLATION), 5},
      {"bare not a reparse point", winfs::NewWinError(winfs::ERROR_NOT_A_REPARSE_POINT), 5},
      {"invalid argument", base::ErrInvalid, 22},
      {"file already closed", base::ErrFileClosed, 9},
      {"end of file", base::ErrEOF, 0},
      {"ownership", base::Error::New("Fchown not supported by windows"), 0},
      {"not a link file", mfsymlink::ErrNotSymlink, 5},
      {"link target too long", base::NewPathError("symlink", R"(C:\x)", mfsymlink::ErrNameTooLong), 36},
      {"directory still has entries", platform::ErrDirNotEmpty, 39},
      {"two levels of wrapping", base::Wrap(one(winfs::ERROR_FILE_NOT_FOUND), "outer"), 5},
  };
  for (const auto& c : cases) EXPECT_EQ(ToStatus(c.err), c.want) << c.name;
}

TEST(NameMappingTest, ForbiddenCharactersTravelAsPrivateUse) {
  // Each row is checked in both directions. The first two rows cover all seven characters between
  // them; the others show that slashes, backslashes and ordinary non-ASCII text pass unchanged.
  struct {
    std::string vm, host;
  } cases[] = {
      {"a:b", "a\uF022b"},
      {R"("*<>?|)", "\uF020\uF021\uF023\uF024\uF025\uF027"},
      {"plain/x\\y", "plain/x\\y"},
      {"é", "é"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VMToHost(c.vm), c.host) << c.vm;
    EXPECT_EQ(HostToVM(c.host), c.vm) << c.vm;
  }
  // These two work in one direction only: a byte that is not UTF-8 becomes the replacement
  // character, and U+F026, which stands for none of the seven, is left as it is.
  EXPECT_EQ(HostToVM("\xff"), "\uFFFD");
  EXPECT_EQ(HostToVM("\uF026"), "\uF026");
}

using FileServerTest = FileServerFixture;

TEST_F(FileServerTest, AttributesOwnersAndListings) {
  Put(share() / "f.txt", "hello");
  pb::GetAttrPathRequest root;
  auto r = Call(&Stub::GetAttrPath, root);
  EXPECT_EQ(r.status().code(), 0);
  // The octal mode holds the file type above the permission bits: 040000 is a directory and
  // 0100000 a regular file.
  EXPECT_EQ(r.attr().mode(), 040777u);

  pb::GetAttrPathRequest req;
  req.set_name(In("f.txt"));
  // The owner in the answer is the one the request names as its caller, not one read from the
  // host. Without a context it is still filled in, with 0.
  req.mutable_context()->mutable_owner()->set_uid(1000);
  req.mutable_context()->mutable_owner()->set_gid(1000);
  r = Call(&Stub::GetAttrPath, req);
  EXPECT_EQ(r.status().code(), 0);
  EXPECT_EQ(r.attr().mode(), 0100755u);
  EXPECT_EQ(r.attr().sizeattr(), 5u);
  EXPECT_EQ(r.attr().owner().uid(), 1000u);
  req.clear_context();
  r = Call(&Stub::GetAttrPath, req);
  EXPECT_TRUE(r.attr().has_owner());
  EXPECT_EQ(r.attr().owner().uid(), 0u);

  // Outside the share: attributes are answered, changes are refused.
  struct {
    // The two numbers are the answers of GetAttrPath and Chmod. Outside the share the change is
    // refused with 1, but the protected folder answers 2 to both, just as a missing file does, so
    // its existence is not given away.
    const char* name;
    int32_t getattr;
    int32_t chmod;
  } reach[] = {
      {"c/Users/me-other", 0, 1},
      {"c/Users", 0, 1},
      {"c/Users/me/share/protected", 2, 2},
      {"c/Users/ME/SHARE/f.txt", 0, 0},  // another case reaches the stored name
      {"c/Users/me/share/missing", 2, 2},
  };
  for (const auto& c : reach) {
    pb::GetAttrPathRequest g;
    g.set_name(c.name);
    EXPECT_EQ(Call(&Stub::GetAttrPath, g).status().code(), c.getattr) << c.name;
    pb::ChmodRequest m;
    m.set_name(c.name);
    m.set_mode(0755);
    EXPECT_EQ(Call(&Stub::Chmod, m).status().code(), c.chmod) << c.name;
  }

  // The colon is stored on the host as U+F022 and must be a colon again in the listing below.
  pb::MkdirRequest mk;
  mk.set_name(In("a:b"));
  EXPECT_EQ(Call(&Stub::Mkdir, mk).status().code(), 0);
  EXPECT_TRUE(fs::is_directory(share() / "a\uF022b"));
  pb::OpenDirRequest od;
  od.set_name(kShare);
  auto list = Call(&Stub::OpenDir, od);
  ASSERT_EQ(list.status().code(), 0);
  std::vector<std::string> names;
  for (const auto& d : list.dirs()) names.push_back(d.name());
  // The protected folder is left out of the listing.
  EXPECT_EQ(names, (std::vector<std::string>{"a:b", "f.txt"}));
  // The empty name is the top of the tree, whose entries are the drives.
  od.set_name("");
  list = Call(&Stub::OpenDir, od);
  names.clear();
  for (const auto& d : list.dirs()) names.push_back(d.name());
  EXPECT_EQ(names, (std::vector<std::string>{"c", "d"}));

  pb::AccessRequest ac;
  ac.set_name(In("f.txt"));
  EXPECT_EQ(Call(&Stub::Access, ac).status().code(), 0);
  ac.set_name(In("nope"));
  EXPECT_EQ(Call(&Stub::Access, ac).status().code(), 2);

  pb::StatFsRequest sf;
  sf.set_name(In("f.txt"));
  auto st = Call(&Stub::StatFs, sf);
  EXPECT_EQ(st.statfs().bsize(), 4096u);
  EXPECT_GT(st.statfs().blocks(), 0u);
  // Here a refusal comes as a failed gRPC status and not as a code in the answer, so the stub is
  // called directly with a context of its own.
  grpc::ClientContext ctx;
  pb::StatFsResponse out;
  sf.set_name("c/Users/me-other");
  EXPECT_FALSE(stub_->StatFs(&ctx, sf, &out).ok());
}

// A listing answers each entry's mode and inode as an attribute call on it does, whether it
// asks the entry itself or takes it from the listing (no protected folder).
class ListingTest : public FileServerFixture, public ::testing::WithParamInterface<bool> {
 protected:
  // The folder must be cleared before the base SetUp, so that what is set up there already sees
  // nothing protected.
  void SetUp() override {
    if (!GetParam()) protected_.clear();
    FileServerFixture::SetUp();
  }
};

// Fills a folder with one entry of each kind whose mode could come out differently in a listing,
// then compares every listed entry with its own attribute call.
TEST_P(ListingTest, EntriesHaveTheModeAndInodeOfTheirAttributes) {
  const fs::path dir = share() / "list";
  fs::create_directories(dir / "sub");
  Put(dir / "file", "data");
  Put(dir / "readonly", "r");
  fs::permissions(dir / "readonly", fs::perms::owner_write, fs::perm_options::remove);
  // Has exactly the size of a link file but not its content, so a listing that judged by size
  // alone would wrongly call it a link.
  Put(dir / "plain-of-link-size", std::string(mfsymlink::kFileSize, 'x'));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_FALSE(winfs::CreateSymbolicLink(R"(C:\Users\me\share\list\rel)", "file", 0));
  ASSERT_FALSE(winfs::CreateJunction(R"(C:\Users\me\share\list\junction)", R"(C:\Users\me\share\list\sub)"));
  // The junction is made while its target exists and the target is removed afterwards, which
  // leaves it dangling.
  fs::create_directories(dir / "gone");
  ASSERT_FALSE(winfs::CreateJunction(R"(C:\Users\me\share\list\dangling)", R"(C:\Users\me\share\list\gone)"));
  fs::remove(dir / "gone");
  // Made through the server, so this entry is a link kept in a regular file, unlike the native
  // link above.
  pb::SymlinkRequest sl;
  sl.set_value("file");
  sl.set_linkname(In("list/mf"));
  ASSERT_EQ(Call(&Stub::Symlink, sl).status().code(), 0);

  pb::OpenDirRequest od;
  od.set_name(In("list"));
  auto list = Call(&Stub::OpenDir, od);
  ASSERT_EQ(list.status().code(), 0);
  std::vector<std::string> names;
  for (const auto& d : list.dirs()) {
    names.push_back(d.name());
    pb::GetAttrPathRequest g;
    g.set_name(In("list/" + d.name()));
    auto a = Call(&Stub::GetAttrPath, g);
    // Every listed entry has to answer, the dangling junction too. Stopping here keeps the
    // comparisons below from running on an empty answer.
    ASSERT_EQ(a.status().code(), 0) << d.name();
    EXPECT_EQ(d.mode(), a.attr().mode()) << d.name();
    EXPECT_EQ(d.ino(), a.attr().ino()) << d.name();
  }
  // The order is checked as well as the names; "gone" is absent because it was removed before the
  // listing.
  EXPECT_EQ(names, (std::vector<std::string>{"dangling", "fifo", "file", "junction", "mf", "plain-of-link-size",
                                             "readonly", "rel", "sub"}));

  // The protected folder stays out of its parent's listing only while it is protected.
  od.set_name(kShare);
  names.clear();
  const auto share_list = Call(&Stub::OpenDir, od);
  for (const auto& d : share_list.dirs()) names.push_back(d.name());
  // With the folder protected the name must not appear at all; without protection it must appear
  // exactly once.
  EXPECT_EQ(std::count(names.begin(), names.end(), "protected"), GetParam() ? 0 : 1);
}

// Runs the test with the parameter false and true; true means that a folder is protected.
INSTANTIATE_TEST_SUITE_P(Protection, ListingTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithAProtectedFolder" : "WithNone"; });

// Follows one file through two descriptors: fd, opened for writing by Create, and reader, opened
// later for reading. Both are used until they are released, and fd then serves as the stale
// descriptor.
TEST_F(FileServerTest, DescriptorCallsAndTheirLifecycle) {
  pb::CreateRequest cr;
  cr.set_name(In("new.bin"));
  // Flag 1 is Linux's O_WRONLY, which is why the read through fd fails further down.
  cr.set_flags(1);
  cr.set_mode(0444);
  auto created = Call(&Stub::Create, cr);
  ASSERT_EQ(created.status().code(), 0);
  const std::string fd = created.filedescriptor();
  // The new file's attributes come with it, as a GetAttrFileDescriptor would answer them.
  pb::GetAttrFileDescriptorRequest made;
  made.set_filedescriptor(fd);
  const auto asked = Call(&Stub::GetAttrFileDescriptor, made);
  ASSERT_TRUE(created.has_attr());
  EXPECT_EQ(created.attr().SerializeAsString(), asked.attr().SerializeAsString());
  EXPECT_EQ(created.attr().mode() & S_IFMT, static_cast<uint32_t>(S_IFREG));
  EXPECT_EQ(created.attr().sizeattr(), 0u);
  // The file exists now, so the same request must fail with 17 and bring no attributes.
  const auto refused = Call(&Stub::Create, cr);
  EXPECT_EQ(refused.status().code(), 17);
  EXPECT_FALSE(refused.has_attr());
  // Two starts and one end: the refused Create has closed its own notice, while the first is still
  // open along with fd.
  EXPECT_EQ(changes_->Of(std::string(kShareHost) + R"(\new.bin)"), std::make_pair(2, 1));

  std::string data(1 << 20, '\0');
  // Neighbouring bytes differ by 7, so data stored or read at a shifted offset, such as 0 instead
  // of 10, would not compare equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  pb::WriteRequest wr;
  wr.set_filedescriptor(fd);
  wr.set_data(data);
  wr.set_offset(10);
  auto w = Call(&Stub::Write, wr);
  EXPECT_EQ(w.status().code(), 0);
  EXPECT_EQ(w.nbytes(), data.size());

  pb::ReadRequest rd;
  rd.set_filedescriptor(fd);
  rd.set_offset(10);
  rd.set_len(1 << 20);
  // A write-only descriptor cannot read.
  EXPECT_NE(Call(&Stub::Read, rd).status().code(), 0);
  const std::string reader = OpenFile(In("new.bin"), 0);
  rd.set_filedescriptor(reader);
  auto got = Call(&Stub::Read, rd);
  EXPECT_EQ(got.status().code(), 0);
  EXPECT_TRUE(got.data() == data);
  // The file is 10 + 1048576 bytes long and this offset is 1048576, so only 10 of the 100 bytes
  // asked for are left. A read across the end answers what there is.
  rd.set_offset(10 + (1 << 20) - 10);
  rd.set_len(100);
  EXPECT_EQ(Call(&Stub::Read, rd).data().size(), 10u);

  pb::AllocateFileDescriptorRequest al;
  // Only mode 0, plain allocation, is accepted. Any other, here 1, has to answer 95, EOPNOTSUPP.
  al.set_filedescriptor(fd);
  al.set_mode(1);
  EXPECT_EQ(Call(&Stub::AllocateFileDescriptor, al).status().code(), 95);
  al.set_mode(0);
  // Four MiB is more than the file holds, so the allocation must also move its end.
  al.set_length(4 << 20);
  EXPECT_EQ(Call(&Stub::AllocateFileDescriptor, al).status().code(), 0);
  EXPECT_EQ(fs::file_size(share() / "new.bin"), 4u << 20);
  pb::TruncateFileDescriptorRequest tr;
  tr.set_filedescriptor(fd);
  tr.set_size(10);
  EXPECT_EQ(Call(&Stub::TruncateFileDescriptor, tr).status().code(), 0);
  EXPECT_EQ(fs::file_size(share() / "new.bin"), 10u);

  pb::UtimensFileDescriptorRequest ut;
  ut.set_filedescriptor(fd);
  // One value in nanoseconds, which the answer splits into 1000000000 seconds and 123456700
  // nanoseconds. It is a multiple of 100 because Windows keeps file times in steps of 100 ns.
  ut.set_atime(1000000000123456700);
  ut.set_mtime(1000000000123456700);
  EXPECT_EQ(Call(&Stub::UtimensFileDescriptor, ut).status().code(), 0);
  pb::GetAttrFileDescriptorRequest ga;
  ga.set_filedescriptor(reader);
  auto attr = Call(&Stub::GetAttrFileDescriptor, ga);
  EXPECT_EQ(attr.attr().mtime(), 1000000000u);
  EXPECT_EQ(attr.attr().mtimensec(), 123456700u);
  EXPECT_EQ(attr.attr().mode(), 0100755u);  // the create mode was not applied

  pb::ChmodFileDescriptorRequest cm;
  // The same request is sent through both descriptors: the one open for reading is refused with 1,
  // and the one open for writing succeeds.
  cm.set_filedescriptor(reader);
  cm.set_mode(0444);
  EXPECT_EQ(Call(&Stub::ChmodFileDescriptor, cm).status().code(), 1);  // read-only descriptor
  cm.set_filedescriptor(fd);
  EXPECT_EQ(Call(&Stub::ChmodFileDescriptor, cm).status().code(), 0);
  // Asking for 0444 gives 0555: the write bits go, but the execute bits are reported all the same.
  EXPECT_EQ(Call(&Stub::GetAttrFileDescriptor, ga).attr().mode(), 0100555u);
  pb::ChownFileDescriptorRequest co;
  // A change of owner is accepted although nothing comes of it on Windows.
  co.set_filedescriptor(fd);
  co.set_uid(5);
  EXPECT_EQ(Call(&Stub::ChownFileDescriptor, co).status().code(), 0);

  EXPECT_EQ(Release(fd), 0);
  // The second release must find nothing, as the first took the descriptor out of the table.
  EXPECT_EQ(Release(fd), 9);
  EXPECT_EQ(Release(reader), 0);
  // Both writes are now ended. The reader added nothing to the counts, since only writers are
  // announced.
  EXPECT_EQ(changes_->Of(std::string(kShareHost) + R"(\new.bin)"), std::make_pair(2, 2));
  EXPECT_EQ(fs_->OpenDescriptors(), 0u);

  // Every descriptor call answers EBADF for a descriptor never issued or already released.
  const std::string gone = fd;
  pb::ReadRequest r2;
  r2.set_filedescriptor(gone);
  EXPECT_EQ(Call(&Stub::Read, r2).status().code(), 9);
  pb::WriteRequest w2;
  w2.set_filedescriptor(gone);
  EXPECT_EQ(Call(&Stub::Write, w2).status().code(), 9);
  ga.set_filedescriptor(gone);
  EXPECT_EQ(Call(&Stub::GetAttrFileDescriptor, ga).status().code(), 9);
  cm.set_filedescriptor(gone);
  EXPECT_EQ(Call(&Stub::ChmodFileDescriptor, cm).status().code(), 9);
  co.set_filedescriptor(gone);
  EXPECT_EQ(Call(&Stub::ChownFileDescriptor, co).status().code(), 9);
  ut.set_filedescriptor(gone);
  EXPECT_EQ(Call(&Stub::UtimensFileDescriptor, ut).status().code(), 9);
  tr.set_filedescriptor(gone);
  EXPECT_EQ(Call(&Stub::TruncateFileDescriptor, tr).status().code(), 9);
  // This one was never issued, where the others were issued and released; both must give the same
  // answer.
  al.set_filedescriptor("12345678");
  EXPECT_EQ(Call(&Stub::AllocateFileDescriptor, al).status().code(), 9);

  // Two opens give two descriptors, never one that was issued before.
  const std::string a = OpenFile(In("new.bin"), 0), b = OpenFile(In("new.bin"), 0);
  EXPECT_NE(a, b);
  EXPECT_NE(a, fd);
  // Compared as numbers, because as text "10" would come before "9".
  EXPECT_GT(std::stoull(a), std::stoull(reader));
  EXPECT_EQ(Release(a), 0);
  EXPECT_EQ(Release(b), 0);
}

// A failed open for writing leaves no descriptor whose release could end the notice, so the open
// must end it itself.
TEST_F(FileServerTest, OpenFailuresEndTheirWriteNotice) {
  pb::OpenRequest op;
  op.set_name(In("missing"));
  op.set_flags(1);
  auto r = Call(&Stub::Open, op);
  EXPECT_EQ(r.status().code(), 2);
  EXPECT_TRUE(r.filedescriptor().empty());
  // One start and one end, although nothing was opened.
  EXPECT_EQ(changes_->Of(std::string(kShareHost) + R"(\missing)"), std::make_pair(1, 1));
  // A name that differs from the stored one only in case does not exist.
  Put(share() / "README.txt", "x");
  op.set_name(In("readme.TXT"));
  op.set_flags(0);
  EXPECT_EQ(Call(&Stub::Open, op).status().code(), 0);  // canonicalised by the path controller
  op.set_name(In("README.txt"));
  EXPECT_EQ(Call(&Stub::Open, op).status().code(), 0);
}

// Runs the calls that change a file by its path. All cases work on the same folder in the order of
// the table, and most of them on the same file f.
TEST_F(FileServerTest, PathChanges) {
  Put(share() / "f", "0123456789");
  // The check looks at the disk after the call; it is null where the answer alone is enough.
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    int32_t want;
    std::function<bool()> check;
  };
  auto truncate = [&](const char* n, uint64_t size) {
    pb::TruncateRequest t;
    t.set_name(In(n));
    t.set_size(size);
    return Call(&Stub::Truncate, t).status().code();
  };
  auto mknod = [&](const char* n, uint32_t mode) {
    pb::MknodRequest m;
    m.set_name(In(n));
    m.set_mode(mode);
    return Call(&Stub::Mknod, m).status().code();
  };
  auto chmod = [&](const char* n, uint32_t mode) {
    pb::ChmodRequest m;
    m.set_name(In(n));
    m.set_mode(mode);
    return Call(&Stub::Chmod, m).status().code();
  };
  auto link = [&](const char* from, const char* to) {
    pb::LinkRequest l;
    l.set_oldname(In(from));
    l.set_newname(In(to));
    return Call(&Stub::Link, l).status().code();
  };
  // Sets both times to the same value, in nanoseconds.
  auto utimens = [&](const char* n, int64_t t) {
    pb::UtimensRequest u;
    u.set_name(In(n));
    u.set_atime(t);
    u.set_mtime(t);
    return Call(&Stub::Utimens, u).status().code();
  };
  auto chown = [&](const char* n) {
    pb::ChownRequest c;
    c.set_name(In(n));
    c.set_uid(1);
    return Call(&Stub::Chown, c).status().code();
  };
  // The rows depend on each other: "chmod writable" undoes the row before it, and "hard link onto
  // existing" needs the node made by "mknod file". Of the three kinds given to Mknod, only the
  // regular file can be made; the fifo and the socket answer 5.
  const Case cases[] = {
      {"truncate", [&] { return truncate("f", 4); }, 0, [&] { return fs::file_size(share() / "f") == 4; }},
      {"truncate missing", [&] { return truncate("nope", 4); }, 2, nullptr},
      {"mknod fifo", [&] { return mknod("fifo", 0010644); }, 5, [&] { return !fs::exists(share() / "fifo"); }},
      {"mknod socket", [&] { return mknod("sock", 0140644); }, 5, nullptr},
      {"mknod file", [&] { return mknod("node", 0100644); }, 0, [&] { return fs::is_regular_file(share() / "node"); }},
      {"chmod read-only", [&] { return chmod("f", 0444); }, 0,
       [&] { return (fs::status(share() / "f").permissions() & fs::perms::owner_write) == fs::perms::none; }},
      {"chmod writable", [&] { return chmod("f", 0644); }, 0,
       [&] { return (fs::status(share() / "f").permissions() & fs::perms::owner_write) != fs::perms::none; }},
      {"hard link", [&] { return link("f", "f2"); }, 0, [&] { return fs::hard_link_count(share() / "f") == 2; }},
      {"hard link onto existing", [&] { return link("f", "node"); }, 17, nullptr},
      {"utimens to zero", [&] { return utimens("f", 0); }, 0,
       [&] { return fs::last_write_time(share() / "f").time_since_epoch().count() != 0; }},
      {"chown changes nothing", [&] { return chown("f"); }, 0, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), c.want) << c.name;
    if (c.check) {
      EXPECT_TRUE(c.check()) << c.name;
    }
  }
  // The counts must be equal whatever their number, as a start without an end would leave the path
  // marked as being written.
  auto [before, after] = changes_->Of(std::string(kShareHost) + R"(\f)");
  EXPECT_EQ(before, after);
  EXPECT_EQ(before, 4);  // truncate, two chmods, chown; link notifies its new name only
}

// Covers both kinds of link: the server's own, kept as a regular file of fixed size, and a native
// one made on the host.
TEST_F(FileServerTest, LinkFiles) {
  pb::SymlinkRequest sl;
  // The colon could not stand in a host file name, but here it is content and must come back
  // unchanged.
  sl.set_value("../target:x");
  sl.set_linkname(In("l"));
  EXPECT_EQ(Call(&Stub::Symlink, sl).status().code(), 0);
  EXPECT_EQ(fs::file_size(share() / "l"), mfsymlink::kFileSize);
  pb::GetAttrPathRequest g;
  g.set_name(In("l"));
  // Type 0120000 is a symbolic link: the virtual machine must see a link where the host has a
  // regular file.
  EXPECT_EQ(Call(&Stub::GetAttrPath, g).attr().mode(), 0120755u);
  pb::ReadlinkRequest rl;
  rl.set_name(In("l"));
  auto r = Call(&Stub::Readlink, rl);
  EXPECT_EQ(r.status().code(), 0);
  EXPECT_EQ(r.value(), "../target:x");

  // A native link of the host reads back in the virtual machine's form.
  ASSERT_FALSE(winfs::CreateSymbolicLink(R"(C:\Users\me\share\native)", R"(..\data)", 0));
  rl.set_name(In("native"));
  // The host's backslash arrives as a slash.
  EXPECT_EQ(Call(&Stub::Readlink, rl).value(), "../data");
  // An ordinary file is no link.
  Put(share() / "plain", "x");
  rl.set_name(In("plain"));
  r = Call(&Stub::Readlink, rl);
  // Linux itself would answer EINVAL for a file that is no link; this server answers 5.
  EXPECT_EQ(r.status().code(), 5);
  EXPECT_TRUE(r.value().empty());

  // A target that the format cannot hold is refused, and the file there is left alone.
  Put(share() / "keep", "data");
  // Too long for the fixed size of a link file. The refusal has to come before the existing file
  // is touched, which the content check below proves.
  sl.set_value(std::string(2000, 'x'));
  sl.set_linkname(In("keep"));
  EXPECT_EQ(Call(&Stub::Symlink, sl).status().code(), 36);
  EXPECT_EQ(Slurp(share() / "keep"), "data");
}

// Covers where renames and removals on the server differ from Linux: a file may replace an empty
// directory, or move into one that has entries, and rmdir also removes a file.
TEST_F(FileServerTest, RenameAndRemovalRules) {
  auto rename = [&](const std::string& from, const std::string& to) {
    pb::RenameRequest r;
    r.set_oldname(In(from));
    r.set_newname(In(to));
    return Call(&Stub::Rename, r).status().code();
  };
  auto rmdir = [&](const std::string& n) {
    pb::RmdirRequest r;
    r.set_name(In(n));
    return Call(&Stub::Rmdir, r).status().code();
  };
  auto unlink = [&](const std::string& n) {
    pb::UnlinkRequest r;
    r.set_name(In(n));
    return Call(&Stub::Unlink, r).status().code();
  };
  Put(share() / "a", "A");
  Put(share() / "b", "B");
  // An empty and a filled directory are both needed, because a rename onto them ends differently.
  fs::create_directories(share() / "empty");
  fs::create_directories(share() / "full" / "inner");
  Put(share() / "full" / "inner" / "keep", "K");
  fs::create_directories(share() / "srcdir");
  Put(share() / "srcdir" / "s", "S");
  Put(share() / "c", "C");
  Put(share() / "ro", "R");
  // Without write permission the file is read-only on the host, yet unlink must still remove it,
  // as Linux asks only for rights on the directory.
  fs::permissions(share() / "ro", fs::perms::owner_write, fs::perm_options::remove);
  fs::create_directories(root_ / "c" / "target");
  // The target lies outside the share, so a removal that followed the junction would show there.
  ASSERT_FALSE(winfs::CreateJunction(R"(C:\Users\me\share\j)", R"(C:\target)"));

  // The rows run in order and use up each other's files. The file a becomes b, then takes the
  // place of the directory "empty"; from there on "empty" is a file, which the rename out of the
  // share must leave in place and rmdir then removes.
  struct {
    const char* name;
    std::function<int32_t()> call;
    int32_t want;
    std::function<bool()> check;
  } cases[] = {
      {"file onto file", [&] { return rename("a", "b"); }, 0,
       [&] { return !fs::exists(share() / "a") && Slurp(share() / "b") == "A"; }},
      {"file onto an empty directory", [&] { return rename("b", "empty"); }, 0,
       [&] { return fs::is_regular_file(share() / "empty"); }},
      {"directory onto a directory with entries", [&] { return rename("srcdir", "full"); }, 39,
       [&] { return Slurp(share() / "full" / "inner" / "keep") == "K" && fs::exists(share() / "srcdir" / "s"); }},
      {"file onto a directory with entries moves it inside", [&] { return rename("c", "full"); }, 0,
       [&] { return Slurp(share() / "full" / "c") == "C"; }},
      {"rename out of the share", [&] { return rename("empty", "../../me-other/x"); }, 1,
       [&] { return fs::exists(share() / "empty"); }},
      {"rmdir of a directory with entries", [&] { return rmdir("full"); }, 39,
       [&] { return fs::exists(share() / "full"); }},
      {"rmdir of a file", [&] { return rmdir("empty"); }, 0, [&] { return !fs::exists(share() / "empty"); }},
      {"unlink of a read-only file", [&] { return unlink("ro"); }, 0, [&] { return !fs::exists(share() / "ro"); }},
      {"unlink of a junction leaves its target", [&] { return unlink("j"); }, 0,
       [&] { return !fs::exists(fs::symlink_status(share() / "j")) && fs::is_directory(root_ / "c" / "target"); }},
      {"unlink of something missing", [&] { return unlink("gone"); }, 2, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), c.want) << c.name;
    // A refused call is checked on disk too, to show that it left both source and target as they
    // were.
    if (c.check) {
      EXPECT_TRUE(c.check()) << c.name;
    }
  }
  // Nothing was left behind under a moved-aside name.
  for (const auto& e : fs::recursive_directory_iterator(share()))
    EXPECT_EQ(e.path().string().find(".deleted"), std::string::npos) << e.path();
}

// Replacing a file must not disturb a descriptor already open on it: the descriptor goes on
// reading the old content, while the name leads to the new one.
TEST_F(FileServerTest, RenameOntoAFileHeldOpenKeepsItReadable) {
  Put(share() / "old", "old data");
  Put(share() / "new", "new data");
  // Opened before the rename, so it belongs to the file that is about to be replaced.
  const std::string fd = OpenFile(In("old"), 0);
  pb::RenameRequest r;
  r.set_oldname(In("new"));
  r.set_newname(In("old"));
  EXPECT_EQ(Call(&Stub::Rename, r).status().code(), 0);
  pb::ReadRequest rd;
  rd.set_filedescriptor(fd);
  // More than the eight bytes the file holds, so the whole content comes back.
  rd.set_len(100);
  EXPECT_EQ(Call(&Stub::Read, rd).data(), "old data");
  EXPECT_EQ(Slurp(share() / "old"), "new data");
  EXPECT_EQ(Release(fd), 0);
}

}  // namespace
}  // namespace norvak::grpcfuse::server
