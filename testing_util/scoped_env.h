// Sets or removes an environment variable for the life of the object, and
// puts back what was there before.

#ifndef TOLVEX_TESTING_UTIL_SCOPED_ENV_H_
#define TOLVEX_TESTING_UTIL_SCOPED_ENV_H_

#include <cstdlib>
#include <optional>
#include <string>

namespace tolvex::testing_util {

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

}  // namespace tolvex::testing_util

#endif  // TOLVEX_TESTING_UTIL_SCOPED_ENV_H_
