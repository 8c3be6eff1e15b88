// Form values and their application/x-www-form-urlencoded encoding.
//
// Thread-safety: a `FormValues` is a plain value; distinct objects may be
// used from different threads, one object by one thread at a time.

#ifndef TOLVEX_FORM_VALUES_H_
#define TOLVEX_FORM_VALUES_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex {

// Form values: a multimap from keys to ordered lists of values.
class FormValues {
 public:
  // Each key, in ascending byte order, with its values in the order added.
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // Appends `value` to the list of `key`.
  void Add(std::string_view key, std::string_view value);

  // The list of `key`, created empty when absent.
  std::vector<std::string>& operator[](std::string_view key);

  // True when the form holds no key (a key with an empty list counts).
  bool empty() const noexcept { return values_.empty(); }

  // Every key with its values.
  const Map& values() const noexcept { return values_; }

  // application/x-www-form-urlencoded: keys in ascending byte order, each
  // key's values in the order added, pairs joined by "&". Letters, digits and
  // "-_.~" stay, a space becomes "+", every other byte "%XX".
  std::string Encode() const;

 private:
  Map values_;
};

}  // namespace tolvex

#endif  // TOLVEX_FORM_VALUES_H_
