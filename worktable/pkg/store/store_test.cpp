#include "worktable/pkg/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/file.h"
#include "base/strings.h"
#include "platform/env_testing.h"

namespace norvak::worktable::store {
namespace {

namespace fs = std::filesystem;
using devenvs::DevEnv;

DevEnv env(const std::string& name, const std::string& id) {
  DevEnv e;
  e.Name = name;
  e.ID.value = id;
  e.Source = "git";
  e.Repository = "https://user:token@git.example/o/r";
  return e;
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = NewStore({WithStorePath(dir_.Join("envs"))});
    ASSERT_TRUE(s.ok());
    store_ = std::move(*s);
  }
  std::string data() { return base::ReadFile(dir_.Join("envs/data.json")).value_or("<none>"); }

  platform::testing::TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, AFreshFolderHoldsAnEmptyListAndRecordsAreAddedFirst) {
  EXPECT_FALSE(fs::exists(dir_.Join("envs")));  // nothing before the first operation
  auto empty = store_->List();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(data(), "[]");
  ASSERT_FALSE(store_->Add(env("a", "id-a")));
  ASSERT_FALSE(store_->Add(env("b", "id-b")));
  auto listed = store_->List();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].Name, "b");
  EXPECT_EQ((*listed)[1].Name, "a");
  EXPECT_TRUE(base::HasPrefix(data(), "[{\"id\":\"id-b\",\"name\":\"b\""));
  EXPECT_FALSE(base::HasSuffix(data(), "\n"));
  // Addresses may carry tokens: the files and folders are the user's alone.
  EXPECT_EQ(modeOf(dir_.Join("envs")), 0700u);
  EXPECT_EQ(modeOf(dir_.Join("envs/data.json")), 0600u);
  EXPECT_EQ(modeOf(dir_.Join("envs/a")), 0700u);
  EXPECT_EQ(modeOf(dir_.Join("envs/a/devenv.log")), 0600u);
}

TEST_F(StoreTest, NamesAndIdentifiersAreFoundWithoutRegardToCase) {
  ASSERT_FALSE(store_->Add(env("demo", "abc")));
  const std::string before = data();
  struct {
    DevEnv add;
    base::Error want;
  } refused[] = {
      {env("Demo", "other"), ErrEnvironmentAlreadyExists},
      {env("", "x"), ErrEnvironmentNameEmpty},
  };
  for (const auto& r : refused) EXPECT_TRUE(base::Is(store_->Add(r.add), r.want)) << r.add.Name;
  EXPECT_EQ(data(), before);
  // A name that is no folder name never leads out of the store's folder.
  EXPECT_TRUE(store_->Add(env("../escape", "e")));
  EXPECT_FALSE(fs::exists(dir_.Join("escape")));

  EXPECT_EQ(store_->GetByName("DEMO")->ID.value, "abc");
  EXPECT_EQ(store_->GetByID(devenvs::ID{"  ABC "})->Name, "demo");
  EXPECT_TRUE(base::Is(store_->GetByID(devenvs::ID{"nope"}).error(), ErrNotFound));
  EXPECT_TRUE(base::Is(store_->GetByName("nope").error(), ErrNotFound));

  DevEnv changed = env("demo", " ABC");
  changed.State = {"running", ""};
  ASSERT_FALSE(store_->Update(changed));
  EXPECT_EQ(store_->GetByID(devenvs::ID{"abc"})->State.Status, "running");
  const std::string updated = data();
  EXPECT_TRUE(base::Is(store_->Update(env("x", "missing")), ErrNotFound));
  EXPECT_EQ(data(), updated);

  // Removal matches the identifier as written: the upper-case form removes no record, yet the
  // folder named by the given record goes.
  ASSERT_FALSE(store_->Remove(env("demo", "ABC")));
  EXPECT_EQ(store_->List()->size(), 1u);
  EXPECT_FALSE(fs::exists(dir_.Join("envs/demo")));
  ASSERT_FALSE(store_->Remove(env("demo", " ABC")));
  EXPECT_EQ(data(), "[]");
}

TEST_F(StoreTest, OldFilesAndBrokenFilesAreReadAsTheyMustBe) {
  fs::create_directories(dir_.Join("envs"));
  struct {
    std::string file;
    bool ok;
    std::string after;  // the file after the read
  } cases[] = {
      {"null", true, "[]"},
      {"[]", true, "[]"},
      {R"([{"ID":"a","NAME":"n","Repository":"/home/me/proj","unknown":1}])", true,
       R"([{"ID":"a","NAME":"n","Repository":"/home/me/proj","unknown":1}])"},
      {"[{\"id\":", false, "[{\"id\":"},
  };
  for (const auto& c : cases) {
    std::ofstream(dir_.Join("envs/data.json"), std::ios::trunc) << c.file;
    auto listed = store_->List();
    EXPECT_EQ(listed.ok(), c.ok) << c.file;
    EXPECT_EQ(data(), c.after) << c.file;
    if (listed.ok() && !listed->empty()) {
      // Keys matched without regard to case; an absolute repository is a local folder's.
      EXPECT_EQ((*listed)[0].Name, "n");
      EXPECT_EQ((*listed)[0].HostDir, "/home/me/proj");
      EXPECT_EQ((*listed)[0].Repository, "");
    }
  }
}

// Lists come from the records last decoded while the file holds the same bytes: whoever changes
// it, in place with its times put back or by a rename, is read again at once.
TEST_F(StoreTest, AFileChangedByAnyoneIsReadAgain) {
  ASSERT_FALSE(store_->Add(env("demo", "abc")));
  auto first = store_->List();
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 1u);
  (*first)[0].Name = "changed by the caller";  // a caller's copy, not the store's
  EXPECT_EQ(store_->List()->at(0).Name, "demo");

  const std::string path = dir_.Join("envs/data.json");
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const std::string text = data();
  struct {
    std::string how, name;
    std::function<void(const std::string& text)> write;
  } cases[] = {
      {"in place, same size, times put back", "dumo",
       [&](const std::string& t) {
         std::ofstream(path, std::ios::in | std::ios::out) << t;
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
      {"renamed over", "domo",
       [&](const std::string& t) {
         std::ofstream(path + ".new") << t;
         fs::rename(path + ".new", path);
       }},
  };
  for (const auto& c : cases) {
    c.write(base::ReplaceAll(text, R"("name":"demo")", R"("name":")" + c.name + R"(")"));
    auto listed = store_->List();
    ASSERT_TRUE(listed.ok()) << c.how;
    ASSERT_EQ(listed->size(), 1u) << c.how;
    EXPECT_EQ((*listed)[0].Name, c.name) << c.how;
  }
  ASSERT_FALSE(store_->UpdateFunc(devenvs::ID{"abc"}, [](DevEnv& e) {
    e.State.Status = "running";
    return base::Error{};
  }));
  EXPECT_EQ(store_->List()->at(0).State.Status, "running");
  EXPECT_EQ(store_->List()->at(0).Name, "domo");
}

// Writers of different fields of one record, at once: none of their changes is lost.
TEST_F(StoreTest, ChangesOfOneRecordByTwoWritersAreBothKept) {
  ASSERT_FALSE(store_->Add(env("demo", "abc")));
  std::thread a([&] {
    for (int i = 0; i < 20; i++) {
      ASSERT_FALSE(store_->UpdateFunc(devenvs::ID{"abc"}, [&](DevEnv& e) {
        e.State.Reason += "a";
        return base::Error{};
      }));
    }
  });
  std::thread b([&] {
    for (int i = 0; i < 20; i++) {
      ASSERT_FALSE(store_->UpdateFunc(devenvs::ID{"abc"}, [&](DevEnv& e) {
        e.Labels.push_back("b");
        return base::Error{};
      }));
    }
  });
  a.join();
  b.join();
  auto got = store_->GetByID(devenvs::ID{"abc"});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->State.Reason.size(), 20u);
  EXPECT_EQ(got->Labels.size(), 20u);
  EXPECT_TRUE(base::Is(store_->UpdateFunc(devenvs::ID{"none"}, [](DevEnv&) { return base::Error{}; }), ErrNotFound));
}

TEST_F(StoreTest, TheLogFileIsAppendedTo) {
  DevEnv e = env("demo", "abc");
  for (const char* line : {"one\n", "two\n"}) {
    auto log = store_->OpenLogFile(e);
    ASSERT_TRUE(log.ok());
    ASSERT_TRUE((*log)->WriteString(line).ok());
    ASSERT_FALSE((*log)->Close());
  }
  EXPECT_EQ(*base::ReadFile(dir_.Join("envs/demo/devenv.log")), "one\ntwo\n");
  EXPECT_TRUE(base::Is(store_->OpenLogFile(env("", "x")).error(), ErrEnvironmentNameEmpty));
}

}  // namespace
}  // namespace norvak::worktable::store
