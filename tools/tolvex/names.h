// What the tool makes of names: the local name of a downloaded record, and
// the filters that pick the files of a folder by their paths.

#ifndef TOLVEX_TOOLS_TOLVEX_NAMES_H_
#define TOLVEX_TOOLS_TOLVEX_NAMES_H_

#include <string>
#include <string_view>
#include <vector>

namespace tolvex::cli {

// A name for a file in a folder made from a record's `filename`, safe
// whatever the service sent: every path separator ('/', '\') and control
// byte (C0, DEL, C1 in UTF-8) becomes '_', and at most 200 bytes are kept
// (whole UTF-8 characters). Empty when nothing usable is left (an empty
// name, ".", "..").
std::string SafeFileName(std::string_view filename);

// Include and exclude rules on paths relative to the folder given, in the
// order given: the first rule whose glob (fnmatch(3), where '*' matches
// '/' too) matches the path decides. A path that no rule matches is taken
// unless an include rule was given.
class PathFilter {
 public:
  void Include(std::string glob) { rules_.push_back({true, std::move(glob)}); }
  void Exclude(std::string glob) { rules_.push_back({false, std::move(glob)}); }
  bool empty() const { return rules_.empty(); }
  bool Takes(const std::string& relative_path) const;

 private:
  struct Rule {
    bool include;
    std::string glob;
  };
  std::vector<Rule> rules_;
};

}  // namespace tolvex::cli

#endif  // TOLVEX_TOOLS_TOLVEX_NAMES_H_
