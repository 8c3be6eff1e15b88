#include "check/key.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace tolvex::check {

std::string GetTestKey() {
  const char* value = std::getenv("TOLVEX_KEY");
  if (value == nullptr || *value == '\0') {
    constexpr std::string_view kMessage =
        "TOLVEX_KEY environment variable is not set, but is needed to run tests!\n";
    // Unbuffered, in one piece: the process ends right after.
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kMessage.data(), kMessage.size());
    std::exit(2);
  }
  return value;
}

}  // namespace tolvex::check
