// Common request parameters: expansions and metadata.

#include "tolvex/params.h"

namespace tolvex {

void Params::Expand(std::string_view f) { Exp.emplace_back(f); }

// A key added twice keeps its last value.
void Params::AddMeta(std::string_view key, std::string_view value) {
  if (!Meta) Meta.emplace();
  (*Meta)[std::string(key)] = std::string(value);
}

void Params::AppendTo(FormValues* body) const {
  if (Meta) {
    for (const auto& [key, value] : *Meta) {
      std::string name;
      // The 10 is "metadata[" (9) plus "]" (1): key "id" makes 12 characters.
      name.reserve(key.size() + 10);
      name.append("metadata[").append(key).append("]");
      body->Add(name, value);
    }
  }
  // Every expansion repeats the same field name, in the order added.
  for (const std::string& f : Exp) body->Add("expand[]", f);
}

}  // namespace tolvex
