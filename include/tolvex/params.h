// Common request parameters: expansions and metadata.
//
// Thread-safety: a `Params` is a plain value, filled and read by one thread
// at a time.

#ifndef TOLVEX_PARAMS_H_
#define TOLVEX_PARAMS_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvex/form_values.h"

namespace tolvex {

// The parameters that any request can carry. A `Params` on which nothing was
// called stands for no common parameters.
struct Params {
  // The expansions asked for, in the order added; duplicates stay.
  std::vector<std::string> Exp;
  // The metadata, one value per key; no map until the first `AddMeta`.
  std::optional<std::map<std::string, std::string>> Meta;
  // Sent as "Idempotency-Key" with a POST (an upload), retries on or off;
  // never part of the form. Empty: none, or a random one when retries are
  // on. Reuse a key only for the same request: the service replays the first
  // answer to the same key, and refuses it for different parameters.
  std::string idempotency_key;

  // Appends `f` to `Exp`.
  void Expand(std::string_view f);

  // Sets the metadata of `key` to `value`, replacing an earlier value.
  void AddMeta(std::string_view key, std::string_view value);

  // Adds each metadata entry under "metadata[KEY]" (the key unescaped; the
  // form encoding escapes it), then each expansion under "expand[]", after
  // what `body` already holds. Leaves the record unchanged.
  void AppendTo(FormValues* body) const;
};

}  // namespace tolvex

#endif  // TOLVEX_PARAMS_H_
