// The development environments on disk: one JSON file of every record, rewritten whole on each
// change, and a folder per environment for its state and its log.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "worktable/pkg/devenvs/devenvs.h"

namespace norvak::worktable::store {

inline const base::Error ErrNotFound = base::Error::New("not found");
inline const base::Error ErrEnvironmentAlreadyExists = base::Error::New("environment already exists");
inline const base::Error ErrEnvironmentNameEmpty = base::Error::New("environment name empty");

inline constexpr const char* kDataFile = "data.json";
inline constexpr const char* kLogFile = "devenv.log";

// An environment's open log file; the caller closes it.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual base::Result<size_t> Write(std::string_view bytes) = 0;
  base::Result<size_t> WriteString(std::string_view text) { return Write(text); }
  [[nodiscard]] virtual base::Error Close() = 0;
};

class Store {
 public:
  virtual ~Store() = default;
  // The new record goes first; a name already used (without regard to case) is refused.
  [[nodiscard]] virtual base::Error Add(const devenvs::DevEnv& env) = 0;
  virtual base::Result<devenvs::DevEnv> GetByID(const devenvs::ID& id) = 0;
  virtual base::Result<devenvs::DevEnv> GetByName(std::string_view name) = 0;
  virtual base::Result<std::vector<devenvs::DevEnv>> List() = 0;
  virtual base::Result<std::unique_ptr<LogWriter>> OpenLogFile(const devenvs::DevEnv& env) = 0;
  virtual std::string Path() const = 0;
  // Drops the record whose ID is the same text and removes the environment's folder.
  [[nodiscard]] virtual base::Error Remove(const devenvs::DevEnv& env) = 0;
  // Replaces the record with the same identifier whole.
  [[nodiscard]] virtual base::Error Update(const devenvs::DevEnv& env) = 0;
  // Reads the record, lets change alter it and writes it back, all under the store's lock, so
  // that nothing another writer set in between is lost. change's error is returned and
  // nothing is written then.
  [[nodiscard]] virtual base::Error UpdateFunc(const devenvs::ID& id,
                                               const std::function<base::Error(devenvs::DevEnv&)>& change) = 0;
};

using Option = std::function<base::Error(std::string& storePath)>;
Option WithStorePath(std::string path);

// The user's home, ".norvak", "devenvironments"; then the options in order. Nothing on disk is
// touched before the first operation.
base::Result<std::unique_ptr<Store>> NewStore(std::vector<Option> options = {});

// The records of a data file, normalised (an old record's absolute host path in "repository"
// becomes its host folder); null reads as no records.
base::Result<std::vector<devenvs::DevEnv>> DecodeData(std::string_view data);

}  // namespace norvak::worktable::store
