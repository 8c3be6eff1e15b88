// Captures the client's log lines for the life of the object.

#ifndef TOLVEX_TESTING_UTIL_LOG_CAPTURE_H_
#define TOLVEX_TESTING_UTIL_LOG_CAPTURE_H_

#include <mutex>
#include <string>
#include <vector>

namespace tolvex::testing_util {

class LogCapture {
 public:
  LogCapture();   // routes log lines here
  ~LogCapture();  // back to standard error

  // The captured lines, each as written: date prefix and line feed included.
  std::vector<std::string> lines() const;
  // The captured lines without the "YYYY/MM/DD HH:MM:SS " prefix; fails the
  // current test when a line lacks it.
  std::vector<std::string> messages() const;
  // All captured text in one string.
  std::string text() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tolvex::testing_util

#endif  // TOLVEX_TESTING_UTIL_LOG_CAPTURE_H_
