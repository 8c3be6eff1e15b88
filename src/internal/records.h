// What the backend knows of the library's own records.

#ifndef TOLVEX_INTERNAL_RECORDS_H_
#define TOLVEX_INTERNAL_RECORDS_H_

#include "tolvex/backend.h"

namespace tolvex::internal {

// True when `v` is exactly one of the library's records (not a type derived
// from one), whose `UnmarshalJSON` refuses any text that is not one
// well-formed JSON value, without changing the record: the backend then
// spares the body its own validating pass.
bool ValidatesInput(const JSONUnmarshaler& v);

}  // namespace tolvex::internal

#endif  // TOLVEX_INTERNAL_RECORDS_H_
