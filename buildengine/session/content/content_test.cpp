/*
 * Runs the folder-backed store against a temporary folder, checking both the errors it returns and
 * the files it leaves. The first test takes one blob through its whole life: a partial write, a
 * resume, refused commits, a good commit, then reading, walking and deletion. Its steps share one
 * store and build on each other, so their order matters. The second test feeds the store malformed
 * digests and a path-like reference and checks that a file beside the root keeps its content. An
 * error converts to true when it holds a failure, so ASSERT_FALSE around a call means it
 * succeeded.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <openssl/sha.h>

#include "base/strings.h"
#include "buildengine/session/content/store.h"
#include "platform/env_testing.h"

namespace norvak::buildengine::session::content {
namespace {

std::string sha256(std::string_view b) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), sum);
  return "sha256:" + base::HexEncode(std::string_view(reinterpret_cast<char*>(sum), sizeof sum));
}

// A failure comes back as its message in angle brackets, so a comparison with the expected bytes
// fails and shows the cause.
std::string readBlob(Store& s, const std::string& dgst) {
  auto r = s.ReaderAt(base::Context::Background(), {0, dgst});
  if (!r.ok()) return "<" + r.error().Message() + ">";
  std::string out((*r)->Size(), '\0');
  auto n = (*r)->ReadAt(out.data(), out.size(), 0);
  return n.ok() ? out.substr(0, *n) : "<" + n.error().Message() + ">";
}

// Writes a whole blob in one go. With an empty expected digest the opening call has nothing to
// look up, so a duplicate can only show up at the commit.
base::Error put(Store& s, const std::string& ref, const std::string& data, const std::string& expected) {
  auto w = s.Writer(base::Context::Background(), {ref, {static_cast<int64_t>(data.size()), expected}});
  if (!w.ok()) return w.error();
  if (auto err = (*w)->Write(data)) return err;
  return (*w)->Commit(base::Context::Background(), static_cast<int64_t>(data.size()), expected, {});
}

TEST(LocalStore, IngestsResumeAndCommitIntoTheImageLayoutBlobs) {
  platform::testing::TempDir dir;
  auto s = NewLocalStore(dir.path());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto ctx = base::Context::Background();
  const std::string blob = "layer bytes, in two pieces";
  const std::string dgst = sha256(blob);

  {
    auto w = (*s)->Writer(ctx, {"layer-1", {static_cast<int64_t>(blob.size()), dgst}});
    ASSERT_TRUE(w.ok()) << w.error().Message();
    // Ten of the 26 bytes go in here, and the other 16 after the reopening below.
    ASSERT_FALSE((*w)->Write(blob.substr(0, 10)));
    // A second writer of the same ingest waits its turn.
    auto again = (*s)->Writer(ctx, {"layer-1", {}});
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(base::Is(again.error(), ErrUnavailable)) << again.error().Message();
  }  // closed without a commit: the ingest stays
  auto st = (*s)->Status(ctx, "layer-1");
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(st->Offset, 10);
  EXPECT_EQ(st->Total, static_cast<int64_t>(blob.size()));
  EXPECT_EQ(st->Expected, dgst);
  auto all = (*s)->ListStatuses(ctx, {});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 1u);

  {
    // Opened without a size or digest: the ones given at the first opening were saved with the
    // ingest and still count.
    auto w = (*s)->Writer(ctx, {"layer-1", {}});
    ASSERT_TRUE(w.ok()) << w.error().Message();
    ASSERT_FALSE((*w)->Write(blob.substr(10)));
    // What was committed must be what was asked for.
    auto bad = (*w)->Commit(ctx, 0, sha256("other"), {});
    EXPECT_TRUE(base::Is(bad, ErrFailedPrecondition)) << bad.Message();
    // Size 3 against 26 written bytes fails. Neither refused commit uses up the writer, so the
    // third one can still succeed.
    auto short_ = (*w)->Commit(ctx, 3, "", {});
    EXPECT_TRUE(base::Is(short_, ErrFailedPrecondition)) << short_.Message();
    ASSERT_FALSE((*w)->Commit(ctx, static_cast<int64_t>(blob.size()), dgst, {}));
  }
  // The first seven characters are the "sha256:" prefix, and the rest is the file name.
  const std::string path = dir.Join("blobs/sha256/" + dgst.substr(7));
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), blob);
  struct stat fst;
  ASSERT_EQ(::stat(path.c_str(), &fst), 0);
  EXPECT_EQ(fst.st_mode & 0777, 0444u);
  EXPECT_FALSE((*s)->Status(ctx, "layer-1").ok());
  EXPECT_TRUE(std::filesystem::is_empty(dir.Join("ingest")));

  EXPECT_EQ(readBlob(**s, dgst), blob);
  auto r = (*s)->ReaderAt(ctx, {0, dgst});
  ASSERT_TRUE(r.ok());
  char part[5];
  // Offset 6 is just past "layer ", so five bytes from there are "bytes".
  auto n = (*r)->ReadAt(part, sizeof part, 6);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(part, *n), "bytes");
  auto info = (*s)->Info(ctx, dgst);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Size, static_cast<int64_t>(blob.size()));

  // Stored once: a writer for a digest already there, or a second commit of the same bytes.
  auto dup = (*s)->Writer(ctx, {"layer-2", {0, dgst}});
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(base::Is(dup.error(), ErrAlreadyExists));
  // No digest is announced here, so the bytes are written in full and the duplicate is found when
  // the commit tries to take the blob's name.
  EXPECT_TRUE(base::Is(put(**s, "layer-3", blob, ""), ErrAlreadyExists));
  EXPECT_EQ(readBlob(**s, dgst), blob);

  ASSERT_FALSE(put(**s, "config", "{}", sha256("{}")));
  std::vector<std::string> walked;
  ASSERT_FALSE((*s)->Walk(ctx, [&](const Info& i) { walked.push_back(i.Digest); return base::Error(); }, {}));
  // Blobs come in the folder's own order, which is not fixed, so both lists are sorted before they
  // are compared.
  std::sort(walked.begin(), walked.end());
  std::vector<std::string> want = {dgst, sha256("{}")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(walked, want);
  walked.clear();
  ASSERT_FALSE((*s)->Walk(ctx, [&](const Info& i) { walked.push_back(i.Digest); return base::Error(); },
                          {"digest==" + dgst}));
  EXPECT_EQ(walked, std::vector<std::string>{dgst});

  ASSERT_FALSE((*s)->Delete(ctx, dgst));
  EXPECT_TRUE(base::Is((*s)->Delete(ctx, dgst), ErrNotFound));
  EXPECT_TRUE(base::Is((*s)->Info(ctx, dgst).error(), ErrNotFound));
  EXPECT_TRUE(base::Is((*s)->Update(ctx, {.Digest = sha256("{}")}, {}).error(), ErrFailedPrecondition));

  {
    auto w = (*s)->Writer(ctx, {"dropped", {}});
    ASSERT_TRUE(w.ok());
    ASSERT_FALSE((*w)->Write("x"));
  }
  // The block above has to end first: while its writer lives the reference is locked and Abort
  // would return ErrUnavailable.
  ASSERT_FALSE((*s)->Abort(ctx, "dropped"));
  EXPECT_TRUE(base::Is((*s)->Abort(ctx, "dropped"), ErrNotFound));
  EXPECT_FALSE(NewLocalStore(dir.Join("missing")).ok());
}

std::string upper(std::string s) {
  // The cast matters because toupper is undefined for negative values other than EOF, which a
  // plain char can hold.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(LocalStore, NamesFromTheEngineNeverBecomePathsOfTheirOwn) {
  platform::testing::TempDir dir;
  std::filesystem::create_directories(dir.Join("store"));
  // This file sits beside the store's root, where a "../" that got through would lead.
  std::ofstream(dir.Join("secret")) << "kept";
  auto s = NewLocalStore(dir.Join("store"));
  ASSERT_TRUE(s.ok());
  auto ctx = base::Context::Background();
  const std::string hex = sha256("x").substr(7);
  // Each entry breaks one part of the form: a path in place of the hex, 63 or 65 digits, upper
  // case in the algorithm or the hex, an unknown algorithm, nothing at all, no algorithm, and a
  // path after a good digest.
  for (const std::string& d : std::vector<std::string>{"sha256:../../secret", "sha256:" + hex.substr(1), "sha256:" + hex + "0",
                               "SHA256:" + hex, "sha256:" + upper(hex), "md5:0123", "", hex,
                               "sha256:" + hex + "/../../secret"}) {
    EXPECT_TRUE(base::Is(ValidateDigest(d), ErrInvalidArgument)) << d;
    EXPECT_TRUE(base::Is((*s)->Info(ctx, d).error(), ErrInvalidArgument)) << d;
    EXPECT_TRUE(base::Is((*s)->ReaderAt(ctx, {0, d}).error(), ErrInvalidArgument)) << d;
    EXPECT_TRUE(base::Is((*s)->Delete(ctx, d), ErrInvalidArgument)) << d;
    if (!d.empty()) {  // a writer's empty digest is one not checked
      EXPECT_TRUE(base::Is((*s)->Writer(ctx, {"r", {0, d}}).error(), ErrInvalidArgument)) << d;
    }
  }
  // A reference is only ever the name of an ingest, hashed.
  ASSERT_FALSE(put(**s, "../../secret", "y", ""));
  std::ifstream in(dir.Join("secret"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
  // The longer algorithms are accepted too: SHA-512 has 64 bytes, hence 128 hex digits.
  EXPECT_FALSE(ValidateDigest("sha512:" + std::string(128, 'a')));
}

}  // namespace
}  // namespace norvak::buildengine::session::content
