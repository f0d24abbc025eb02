// Starting a program through the Windows shell with a verb: "runas" asks the user for
// administrator consent. On this machine the shell's elevation is the elevate stand-in
// program (NORVAK_ELEVATE, else "elevate" beside this program), which records what it was
// asked to run and then becomes that program.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace norvak::windows::shell {

// The shell's failure codes, each returned by identity.
extern const base::Error ErrFileNotFound;         // 2
extern const base::Error ErrPathNotFound;         // 3
extern const base::Error ErrAccessDenied;         // 5: also a refused elevation
extern const base::Error ErrOutOfMemory;          // 8
extern const base::Error ErrBadFormat;            // 11
extern const base::Error ErrSharingViolation;     // 26
extern const base::Error ErrAssocIncomplete;      // 27
extern const base::Error ErrDDETimeout;           // 28
extern const base::Error ErrDDEFail;              // 29
extern const base::Error ErrDDEBusy;              // 30
extern const base::Error ErrNoAssociation;        // 31
extern const base::Error ErrDLLNotFound;          // 32

// The error of a shell instance value from 1 to 32; none for 0 or above 32.
base::Error ErrorOfInstance(long instance);

struct Shell {
  // Empty: the file's default verb.
  std::string Verb;
  // Empty: the caller's current folder.
  std::string Dir;
  // 0 hides the window.
  int Show = 0;

  // Starts path with args joined by single blanks (not quoted: an argument holding a blank
  // reaches the program as two); with wait, returns once the program has ended.
  base::Error Execute(const std::string& path, bool wait, const std::vector<std::string>& args) const;
};

}  // namespace norvak::windows::shell
