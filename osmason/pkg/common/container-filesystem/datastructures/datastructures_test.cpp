/*
 * Checks the layer trees, the image cache and the request stack with small cases whose numbers can
 * be summed by hand. Paths become records, records become layers, and NewImage merges the layers,
 * lowest first, into one tree that ReadPath lists. The cache tests use images of an exact node
 * count, so that each total can be predicted. The steps inside the cache and stack tests build on
 * each other, so their order matters.
 */
#include "osmason/pkg/common/container-filesystem/datastructures/datastructures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/json.h"
#include "platform/filepath.h"

namespace norvak::osmason::common::containerfs::datastructures {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

ImageFileInfo rec(const std::string& path, int64_t size = 0) {
  ImageFileInfo r;
  r.Path = path;
  r.info.Name = platform::Base(path);
  r.info.Size = size;
  return r;
}

Layer layer(std::vector<ImageFileInfo> records) {
  Layer l;
  for (auto& r : records) l.AddFile(std::move(r));
  return l;
}

// Turns a listing into comparable strings. A size is added only when it is not zero, so passwd of
// size 9 gives "passwd=9" and an unsized entry just its name. The sort is needed because a node
// keeps its children in an unordered map.
std::vector<std::string> names(std::vector<ImageFileInfo> listing) {
  std::vector<std::string> out;
  for (const auto& r : listing) out.push_back(r.info.Name + (r.info.Size ? "=" + std::to_string(r.info.Size) : ""));
  std::sort(out.begin(), out.end());
  return out;
}

// The sizes show which layer an entry came from: in the third case "passwd=9" is the upper file,
// as the lower one had size 1.
TEST(LayerTree, LayersMergeUnderTheWhiteoutRules) {
  struct tc {
    std::string name;
    std::vector<std::vector<ImageFileInfo>> layers;
    std::string path;
    std::vector<std::string> want;
  };
  for (const tc& c : std::vector<tc>{
           {"lower entries stay beside upper ones",
            {{rec("/etc/passwd", 1), rec("/etc/group", 1)}, {rec("/etc/hosts", 2)}}, "/etc",
            {"group=1", "hosts=2", "passwd=1"}},
           {"a whiteout hides the lower entry",
            {{rec("/etc/passwd", 1), rec("/etc/group", 1)}, {rec("/etc/.wh.passwd")}}, "etc", {"group=1"}},
           {"a whiteout before an entry of the same name from the same layer",
            {{rec("/etc/passwd", 1)}, {rec("/etc/.wh.passwd"), rec("/etc/passwd", 9)}}, "/etc", {"passwd=9"}},
           {"an opaque folder keeps only the upper entries",
            {{rec("/d/a", 1), rec("/d/b", 1)}, {rec("/d/.wh..wh..opq"), rec("/d/c", 3)}}, "/d", {"c=3"}},
           {"a marker in the root removes nothing", {{rec("/a", 1)}, {rec("/.wh..wh..opq")}}, "/", {"a=1"}},
           {"a whiteout of an absent name changes nothing", {{rec("/a", 1)}, {rec("/.wh.zzz")}}, "", {"a=1"}},
           {"whiteouts are never listed, even in the lowest layer", {{rec("/.wh.x"), rec("/y", 1)}}, "/", {"y=1"}},
           {"doubled slashes name the same node", {{rec("a/b/c", 4)}}, "//a///b/", {"c=4"}},
           {"a missing component lists nothing", {{rec("/a/b", 1)}}, "/a/x", {}},
           {"a file lists nothing", {{rec("/a/b", 1)}}, "/a/b", {}},
           {"a whiteout of a folder removes its subtree",
            {{rec("/d/e/f", 1), rec("/g", 1)}, {rec("/.wh.d")}}, "/", {"g=1"}},
           // A listing may name a file below a folder it never lists: that folder has no path
           // of its own, and a whiteout-looking name then hides nothing.
           {"a folder named like a whiteout only on the way to a file",
            {{rec("/d/x", 1)}, {rec("/d/.wh.x/f", 2)}}, "/d", {"x=1"}},
       }) {
    std::vector<Layer> layers;
    for (const auto& l : c.layers) layers.push_back(layer(l));
    auto img = NewImage(std::move(layers), {});
    ASSERT_TRUE(img.ok()) << c.name;
    EXPECT_EQ(names((*img)->ReadPath(c.path)), c.want) << c.name;
  }
}

TEST(LayerTree, NodeCountsAndEmptyImages) {
  EXPECT_EQ(NewImage({}, {}).error().Message(), "an image requires at least one layer");
  // A default layer holds only its root node, which counts as 1 although there is nothing to list.
  auto one = NewImage(std::vector<Layer>(1), {});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ((*one)->GetSize(), 1);
  EXPECT_THAT((*one)->ReadPath("/"), IsEmpty());
  // Every node of every layer before merging: 1 + 2 (etc, passwd), then 1 + 2 (etc, .wh.passwd).
  std::vector<Layer> layers;
  layers.push_back(layer({rec("/etc/passwd")}));
  layers.push_back(layer({rec("/etc/.wh.passwd")}));
  EXPECT_EQ((*NewImage(std::move(layers), {}))->GetSize(), 6);
  // Three nodes: the root, a and b. Removing /a takes b along, so 1 remains here while the copy
  // keeps its 3.
  Layer l = layer({rec("/a/b")});
  Layer c = l.Copy();
  l.RemovePath("/a");
  EXPECT_EQ(l.CountNodes(), 1);
  EXPECT_EQ(c.CountNodes(), 3) << "a copy is deep";
}

TEST(LayerTree, FileInfoModesAndJSON) {
  // A directory sets bit 31: 2147483648 plus 0755, which is 493, gives 2147484141.
  EXPECT_EQ(FileMode(S_IFDIR | 0755), 2147484141u);
  EXPECT_EQ(FileMode(S_IFREG | 0644), 0644u);
  EXPECT_EQ(FileMode(S_IFLNK | 0777), (1u << 27) | 0777);
  EXPECT_EQ(FileMode(S_IFCHR | 0600), (1u << 26) | (1u << 21) | 0600);
  EXPECT_EQ(FileMode(S_IFREG | S_ISUID | S_ISGID | S_ISVTX | 0700), (1u << 23) | (1u << 22) | (1u << 20) | 0700);
  EXPECT_EQ(*base::json::Marshal(FileInfo{}), R"({"name":"","size":0,"mode":0,"mtime":"","linkTarget":""})");
  // The length depends on the local zone: "Z" ends a UTC time, while an offset such as "+02:00"
  // takes six characters in its place, five more.
  EXPECT_EQ(LocalRFC3339(0).size(), std::string("1970-01-01T00:00:00Z").size() + (LocalRFC3339(0).back() == 'Z' ? 0 : 5));
}

// The root counts too, so the loop adds one file fewer than asked: imageOf(30) has 29 files and a
// size of 30, and imageOf(1) is a bare root.
std::shared_ptr<const Image> imageOf(int64_t nodes) {
  Layer l;
  for (int64_t i = 1; i < nodes; ++i) l.AddFile(rec("/f" + std::to_string(i)));
  std::vector<Layer> layers;
  layers.push_back(std::move(l));
  return *NewImage(std::move(layers), {});
}

TEST(ImageCache, EvictsTheLeastRecentlyReadOnlyWhenFull) {
  // A budget of 60 nodes over at least 3 entries stands for 500,000 over 10.
  Cache c(60, 3);
  // a and b together reach the 60 nodes, but two entries are fewer than the three required.
  c.SetImage("a", imageOf(30));
  c.SetImage("b", imageOf(30));
  EXPECT_FALSE(c.IsFull()) << "too few entries to count as full";
  c.SetImage("c", imageOf(10));
  EXPECT_TRUE(c.IsFull());
  (void)c.GetData("a");  // read: the last to go
  // Room is made before d is added: dropping b leaves 30 + 10 nodes, and d brings the total to 45.
  c.SetImage("d", imageOf(5));
  // b went first (least recently read); then 2 entries remain, below the minimum.
  EXPECT_FALSE(c.GetData("b").second);
  EXPECT_TRUE(c.GetData("a").second);
  EXPECT_TRUE(c.GetData("c").second);
  EXPECT_TRUE(c.GetData("d").second);
  EXPECT_EQ(c.TotalSize(), 45);

  c.TrySetImageError("a", base::Errorf("x"));
  EXPECT_FALSE(c.GetData("a").first->Err) << "an error never replaces a good image";
  // An error entry has no image and weighs nothing, so the total stays 45 after e has failed
  // twice.
  c.TrySetImageError("e", base::Errorf("first"));
  c.TrySetImageError("e", base::Errorf("second"));
  EXPECT_EQ(c.GetData("e").first->Err.Message(), "second");
  EXPECT_EQ(c.TotalSize(), 45);
  c.SetImage("e", imageOf(2));
  EXPECT_FALSE(c.GetData("e").first->Err);
  EXPECT_EQ(c.TotalSize(), 47);
  c.Delete("missing");
  c.Delete("e");
  EXPECT_EQ(c.TotalSize(), 45);
}

TEST(ImageCache, AHeldImageOutlivesItsEviction) {
  // One entry of 4 nodes already fills a budget of 1, so adding b evicts a. The shared pointer in
  // held keeps the evicted data alive.
  Cache c(1, 1);
  c.SetImage("a", imageOf(4));
  auto held = c.GetData("a").first;
  c.SetImage("b", imageOf(1));
  EXPECT_FALSE(c.GetData("a").second);
  EXPECT_EQ(held->image->GetSize(), 4);
}

TEST(RequestStack, NewestFirstBoundedAndMovedToFront) {
  Stack s(3);
  EXPECT_FALSE(s.Pop().has_value());
  EXPECT_EQ(s.SetToFront("a"), "");
  EXPECT_EQ(s.SetToFront("b"), "");
  EXPECT_EQ(s.SetToFront("c"), "");
  // From front to back the stack is now a, c, b, so the next new identifier pushes out b and not
  // a.
  EXPECT_EQ(s.SetToFront("a"), "") << "held already: moved, nothing dropped";
  EXPECT_EQ(s.SetToFront("d"), "b") << "the back one is dropped";
  std::vector<std::string> order;
  while (auto id = s.Pop()) order.push_back(*id);
  EXPECT_THAT(order, ElementsAre("d", "a", "c"));
  EXPECT_TRUE(s.IsEmpty());
}

}  // namespace
}  // namespace norvak::osmason::common::containerfs::datastructures
