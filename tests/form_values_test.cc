/*
 * Checks how a form's pairs become one encoded string. Each case adds its pairs in order to a
 * fresh FormValues and compares the full text, so ordering and escaping are tested together. Keys
 * are sorted by byte value, while values under one key keep the order in which they were added.
 */
#include "tolvex/form_values.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tolvex {
namespace {

TEST(FormValuesTest, Encode) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> adds;
    std::string encoded;
  };
  const Case cases[] = {
      {"sorted keys", {{"b", "2"}, {"a", "1"}}, "a=1&b=2"},
      {"repeated key keeps order", {{"k", "2"}, {"k", "1"}}, "k=2&k=1"},
      {"space is plus", {{"q", "a b"}}, "q=a+b"},
      {"reserved bytes", {{"metadata[a b]", "x&y=z"}}, "metadata%5Ba+b%5D=x%26y%3Dz"},
      {"unreserved stay", {{"-_.~", "AZaz09"}}, "-_.~=AZaz09"},
      {"beyond ASCII", {{"n", "\xC3\xA9"}}, "n=%C3%A9"},
      {"bytes order, not locale", {{"\xC3\xA9", "1"}, {"z", "2"}, {"Z", "3"}}, "Z=3&z=2&%C3%A9=1"},
      {"empty key and value", {{"", ""}}, "="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FormValues form;
    for (const auto& [key, value] : c.adds) form.Add(key, value);
    EXPECT_EQ(form.Encode(), c.encoded);
  }
  // Indexing creates a key with an empty list, so the form counts as not empty although it encodes
  // to nothing.
  FormValues empty_lists;
  empty_lists["a"];
  empty_lists["b"];
  EXPECT_FALSE(empty_lists.empty());
  EXPECT_EQ(empty_lists.Encode(), "");  // a key without values adds nothing
}

}  // namespace
}  // namespace tolvex
