// The environment of the test process, for the variable it sets for a while
// and for the children it starts.

#ifndef TOLVEX_TESTING_UTIL_SCOPED_ENV_H_
#define TOLVEX_TESTING_UTIL_SCOPED_ENV_H_

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::testing_util {

// Sets or removes an environment variable for the life of the object, and
// puts back what was there before.
class ScopedEnv {
 public:
  // A null `value` removes the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The environment for a child process: the test's own less anything that
// could send its traffic elsewhere or give it a key (TOLVEX_* and the proxy
// variables), then NO_PROXY=*, then `extra`.
inline std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string var = entry.substr(0, entry.find('='));
    if (var.rfind("TOLVEX_", 0) == 0 || var.find("proxy") != std::string::npos ||
        var.find("PROXY") != std::string::npos) {
      continue;
    }
    out.push_back(entry);
  }
  out.push_back("NO_PROXY=*");
  for (const auto& [var, value] : extra) out.push_back(var + "=" + value);
  return out;
}

}  // namespace tolvex::testing_util

#endif  // TOLVEX_TESTING_UTIL_SCOPED_ENV_H_
