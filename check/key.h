// The secret API key of the checks, taken from the environment.

#ifndef TOLVEX_CHECK_KEY_H_
#define TOLVEX_CHECK_KEY_H_

#include <string>

namespace tolvex::check {

// Returns the value of the environment variable TOLVEX_KEY exactly as read,
// blanks included. When the variable is unset or empty, writes "TOLVEX_KEY
// environment variable is not set, but is needed to run tests!" to standard
// error and ends the process with status 2; it never returns an empty key.
// Reads the environment, so call it while no other thread changes it.
std::string GetTestKey();

}  // namespace tolvex::check

#endif  // TOLVEX_CHECK_KEY_H_
