/*
 * Keeps a list of values under each key and joins them into one form-encoded string, the values of
 * a key in the order they were added.
 */
#include "tolvex/form_values.h"

#include "internal/format.h"

namespace tolvex {

void FormValues::Add(std::string_view key, std::string_view value) {
  (*this)[key].emplace_back(value);
}

std::vector<std::string>& FormValues::operator[](std::string_view key) {
  auto it = values_.find(key);
  if (it == values_.end()) it = values_.emplace(std::string(key), std::vector<std::string>()).first;
  return it->second;
}

std::string FormValues::Encode() const {
  std::string out;
  for (const auto& [key, list] : values_) {
    for (const std::string& value : list) {
      // Each pair writes at least its `=`, so `out` is empty only before the first pair.
      if (!out.empty()) out.push_back('&');
      internal::AppendQueryEscaped(&out, key);
      out.push_back('=');
      internal::AppendQueryEscaped(&out, value);
    }
  }
  return out;
}

}  // namespace tolvex
