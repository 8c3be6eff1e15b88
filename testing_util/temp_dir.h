// Files for tests: a temporary directory of their own, and opening a file
// that must open.

#ifndef TOLVEX_TESTING_UTIL_TEMP_DIR_H_
#define TOLVEX_TESTING_UTIL_TEMP_DIR_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

#include "tolvex/file.h"

namespace tolvex::testing_util {

// A directory of its own under the system's temporary directory, removed
// with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolvex-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

  // Writes `content` to `name` (which may hold directories) and gives its path.
  std::string Write(const std::string& name, const std::string& content) const {
    const std::filesystem::path p = std::filesystem::path(path_) / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

 private:
  std::string path_;
};

File MustOpen(const std::string& path) {
  Result<File> f = File::Open(path);
  if (!f.err.ok()) ADD_FAILURE() << f.err.Text();
  return std::move(*f.value);
}

}  // namespace tolvex::testing_util

#endif  // TOLVEX_TESTING_UTIL_TEMP_DIR_H_
