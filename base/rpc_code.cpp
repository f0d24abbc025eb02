/*
 * Turns a status code into its name by table lookup and formats a code outside the table as a
 * number, so any int gets a printable answer.
 */
#include "base/rpc_code.h"

#include <iterator>

#include "base/format.h"

namespace norvak::base {

std::string RPCCodeName(int code) {
  // The index is the code: inserting or moving an entry would rename the codes after it.
  static const char* const kNames[] = {"OK",
                                       "Canceled",
                                       "Unknown",
                                       "InvalidArgument",
                                       "DeadlineExceeded",
                                       "NotFound",
                                       "AlreadyExists",
                                       "PermissionDenied",
                                       "ResourceExhausted",
                                       "FailedPrecondition",
                                       "Aborted",
                                       "OutOfRange",
                                       "Unimplemented",
                                       "Internal",
                                       "Unavailable",
                                       "DataLoss",
                                       "Unauthenticated"};
  // The bound follows the table's size, so 16 gives the last name while 17 and -1 go on to the
  // numeric form.
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
  return Sprintf("Code(%d)", code);
}

}  // namespace norvak::base
