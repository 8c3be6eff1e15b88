// The upload round-trip check of the file upload client, and the start-up
// step that gives the check its key.

#ifndef TOLVEX_CHECK_CLIENT_TEST_H_
#define TOLVEX_CHECK_CLIENT_TEST_H_

#include "check/runner.h"

namespace tolvex::check {

// The start-up step of the check: sets the global `Key` from
// `GetTestKey()`, which ends the process with status 2 when
// TOLVEX_KEY is unset or empty. Call it once, after `tolvex::Init()` and
// before the runner starts, while no other thread runs.
void InitClientTest();

// Uploads "test_data.pdf" from the working directory with the purpose
// "dispute_evidence", checks the record that comes back (size 734, the
// purpose sent, MIME type "application/pdf"), fetches it again by its
// identifier and checks that the identifiers agree. Reports each
// discrepancy through `t`, in that order, and never stops early; when the
// upload gives back no record at all, it reports the error and stops there.
void TestFileUploadNewThenGet(T* t);

}  // namespace tolvex::check

#endif  // TOLVEX_CHECK_CLIENT_TEST_H_
