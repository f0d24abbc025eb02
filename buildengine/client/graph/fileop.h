// File actions in the build graph: chains of directory, file, link, removal and copy actions,
// bound to a state and marshalled as one file operation.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "buildengine/client/graph/graph.h"

namespace norvak::buildengine::client::graph {

using Time = std::chrono::system_clock::time_point;

struct UserOpt {
  int UID = 0;
  std::string Name;  // wins over UID when set
};

struct ChownOpt {
  std::optional<UserOpt> User;
  std::optional<UserOpt> Group;
};

struct ChmodOpt {
  uint32_t Mode = 0;
  std::string ModeStr;  // wins over Mode when set
};

struct MkdirInfo {
  bool MakeParents = false;
  std::optional<graph::ChownOpt> ChownOpt;
  std::optional<Time> CreatedTime;
};

struct MkfileInfo {
  std::optional<graph::ChownOpt> ChownOpt;
  std::optional<Time> CreatedTime;
};

struct SymlinkInfo {
  std::optional<graph::ChownOpt> ChownOpt;
  std::optional<Time> CreatedTime;
};

struct RmInfo {
  bool AllowNotFound = false;
  bool AllowWildcard = false;
};

struct CopyInfo {
  std::optional<ChmodOpt> Mode;
  bool FollowSymlinks = false;
  bool CopyDirContentsOnly = false;
  std::vector<std::string> IncludePatterns;
  std::vector<std::string> ExcludePatterns;
  bool AttemptUnpack = false;
  bool CreateDestPath = false;
  bool AllowWildcard = false;
  bool AllowEmptyWildcard = false;
  std::optional<graph::ChownOpt> ChownOpt;
  std::optional<Time> CreatedTime;
  bool AlwaysReplaceExistingDestPaths = false;
};

// An option of one action kind: a whole record replaces the record; an ownership option, where
// the kind has one, sets the ownership; a mode option sets a copy's mode.
template <typename Info>
class FileActionOption {
 public:
  FileActionOption(Info info) : fn_([info = std::move(info)](Info& r) { r = info; }) {}  // NOLINT: options of every kind mix
  FileActionOption(graph::ChownOpt o)  // NOLINT
    requires requires(Info i) { i.ChownOpt; }
      : fn_([o = std::move(o)](Info& r) { r.ChownOpt = o; }) {}
  FileActionOption(graph::ChmodOpt o)  // NOLINT
    requires std::is_same_v<Info, CopyInfo>
      : fn_([o = std::move(o)](Info& r) { r.Mode = o; }) {}
  void Set(Info& r) const { fn_(r); }

 private:
  std::function<void(Info&)> fn_;
};
using MkdirOption = FileActionOption<MkdirInfo>;
using MkfileOption = FileActionOption<MkfileInfo>;
using SymlinkOption = FileActionOption<SymlinkInfo>;
using RmOption = FileActionOption<RmInfo>;
using CopyOption = FileActionOption<CopyInfo>;

class CopyInput;
class fileActionWithState;

// A chain of file actions, newest last. Appending makes a new chain that shares the receiver's
// actions; binding to a state copies them.
class FileAction {
 public:
  FileAction() = default;
  FileAction Mkdir(const std::string& p, uint32_t mode, const std::vector<MkdirOption>& opts = {}) const;
  FileAction Mkfile(const std::string& p, uint32_t mode, std::string data, const std::vector<MkfileOption>& opts = {}) const;
  FileAction Symlink(const std::string& oldpath, const std::string& newpath,
                     const std::vector<SymlinkOption>& opts = {}) const;
  FileAction Rm(const std::string& p, const std::vector<RmOption>& opts = {}) const;
  FileAction Copy(const CopyInput& input, const std::string& src, const std::string& dest,
                  const std::vector<CopyOption>& opts = {}) const;
  // This chain bound to s, as the source of a copy.
  fileActionWithState WithState(const State& s) const;
  bool Empty() const { return node_ == nullptr; }

  struct node;
  FileAction bind(const State& s) const;
  const std::shared_ptr<const node>& last() const { return node_; }

 private:
  explicit FileAction(std::shared_ptr<const node> n) : node_(std::move(n)) {}
  FileAction append(FileAction one) const;
  std::shared_ptr<const node> node_;
};

FileAction Mkdir(const std::string& p, uint32_t mode, const std::vector<MkdirOption>& opts = {});
FileAction Mkfile(const std::string& p, uint32_t mode, std::string data, const std::vector<MkfileOption>& opts = {});
FileAction Symlink(const std::string& oldpath, const std::string& newpath, const std::vector<SymlinkOption>& opts = {});
FileAction Rm(const std::string& p, const std::vector<RmOption>& opts = {});
FileAction Copy(const CopyInput& input, const std::string& src, const std::string& dest,
                const std::vector<CopyOption>& opts = {});

// A chain bound to its state: a copy source of its own.
class fileActionWithState {
 public:
  explicit fileActionWithState(graph::FileAction bound) : FileAction(std::move(bound)) {}
  graph::FileAction FileAction;

  graph::FileAction Mkdir(const std::string& p, uint32_t mode, const std::vector<MkdirOption>& opts = {}) const;
  graph::FileAction Mkfile(const std::string& p, uint32_t mode, std::string data,
                           const std::vector<MkfileOption>& opts = {}) const;
  graph::FileAction Symlink(const std::string& oldpath, const std::string& newpath,
                            const std::vector<SymlinkOption>& opts = {}) const;
  graph::FileAction Rm(const std::string& p, const std::vector<RmOption>& opts = {}) const;
  graph::FileAction Copy(const CopyInput& input, const std::string& src, const std::string& dest,
                         const std::vector<CopyOption>& opts = {}) const;
  fileActionWithState WithState(const State& s) const;
};

// Where a copy reads from: a state, or a chain bound to one. An empty input is refused when the
// operation is marshalled.
class CopyInput {
 public:
  CopyInput() = default;
  CopyInput(const State& s) : v_(s) {}                   // NOLINT: either source reads as an input
  CopyInput(const fileActionWithState& f) : v_(f) {}     // NOLINT
  const std::variant<std::monostate, State, fileActionWithState>& value() const { return v_; }

 private:
  std::variant<std::monostate, State, fileActionWithState> v_;
};

// The vertex that applies a bound chain to a file system; its one output is the result.
class FileOp final : public Vertex {
 public:
  // Use NewFileOp: the output shares the operation's ownership.
  FileOp(FileAction bound, Constraints c) : action_(std::move(bound)), constraints_(std::move(c)) {}

  base::Error Validate(const base::Context& ctx, const Constraints& c) const override;
  base::Result<Marshalled> Marshal(const base::Context& ctx, const Constraints& c) const override;
  std::shared_ptr<const graph::Output> Output() const override;
  std::vector<std::shared_ptr<const graph::Output>> Inputs() const override;

 private:
  base::Result<Marshalled> marshal(const base::Context& ctx, const Constraints& c) const;

  mutable MarshalCache cache_;
  FileAction action_;
  output output_{this};
  mutable Constraints constraints_;
  mutable bool isValidated_ = false;
};

std::shared_ptr<FileOp> NewFileOp(const State& s, const FileAction& action, Constraints c);

}  // namespace norvak::buildengine::client::graph
