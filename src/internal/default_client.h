// The client that the package-level file upload calls use.

#ifndef TOLVEX_INTERNAL_DEFAULT_CLIENT_H_
#define TOLVEX_INTERNAL_DEFAULT_CLIENT_H_

#include "tolvex/fileupload/client.h"
#include "tolvex/tolvex.h"

namespace tolvex::internal {

// The uploads backend and the global `Key` as it is now.
inline fileupload::Client getC() { return {GetBackend(SupportedBackendUploads), tolvex::Key}; }

}  // namespace tolvex::internal

#endif  // TOLVEX_INTERNAL_DEFAULT_CLIENT_H_
