/*
 * Builds a local file name by replacing bytes first and cutting the length after, and picks paths
 * by ordered glob rules.
 */
#include "names.h"

#include <fnmatch.h>

#include <algorithm>

namespace tolvex::cli {

std::string SafeFileName(std::string_view filename) {
  constexpr size_t kLongest = 200;  // below NAME_MAX (255), with room for a suffix
  std::string out;
  for (size_t i = 0; i < filename.size(); ++i) {
    const auto c = static_cast<unsigned char>(filename[i]);
    // A C1 control is two bytes, 0xc2 then 0x80 to 0x9f; the pair becomes one '_'.
    const bool c1 = c == 0xc2 && i + 1 < filename.size() &&
                    static_cast<unsigned char>(filename[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(filename[i + 1]) <= 0x9f;
    if (c < 0x20 || c == 0x7f || c1 || c == '/' || c == '\\') {
      out += '_';
      if (c1) ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (out.size() > kLongest) {
    // A character that starts at offset 199 and runs past the limit is dropped whole, leaving 199
    // bytes.
    size_t end = kLongest;
    // Back to the start of a UTF-8 character.
    while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xc0) == 0x80) --end;
    out.resize(end);
  }
  if (out == "." || out == "..") return "";
  return out;
}

bool PathFilter::Takes(const std::string& relative_path) const {
  for (const Rule& r : rules_) {
    if (fnmatch(r.glob.c_str(), relative_path.c_str(), 0) == 0) return r.include;
  }
  // With only "*.tmp" excluded, "a.txt" gets here and is taken; adding an include of "*.pdf"
  // leaves it out.
  return std::none_of(rules_.begin(), rules_.end(), [](const Rule& r) { return r.include; });
}

}  // namespace tolvex::cli
