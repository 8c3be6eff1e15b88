// Listing file uploads: the parameters of one page and the page itself.

#ifndef TOLVEX_FILEUPLOAD_LIST_H_
#define TOLVEX_FILEUPLOAD_LIST_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvex/backend.h"
#include "tolvex/error.h"
#include "tolvex/fileupload.h"
#include "tolvex/form_values.h"
#include "tolvex/params.h"

namespace tolvex {

// Which page of file uploads to list, newest first.
struct FileUploadListParams : Params {
  // How many records a page holds, 1 to 100; no value: the service's
  // default (10).
  std::optional<int> limit;
  // A cursor: the page of records after (older than) this id...
  std::string starting_after;
  // ...or before (newer than) this one. At most one of the two is set.
  std::string ending_before;
  // Only uploads with this purpose; empty: all.
  FileUploadPurpose purpose;

  // Adds the parameters above (those that are set) and the common ones to
  // `body`.
  void AppendTo(FormValues* body) const;
};

// One page of file uploads.
struct FileUploadList : JSONUnmarshaler {
  std::vector<FileUpload> data;  // "data", newest first
  bool has_more = false;         // "has_more": more records lie beyond this page
  std::string url;               // "url"

  // Decodes a list object ({"object":"list","data":[...],...}). Any other
  // value, or a member of the wrong type, is an error, and the list is left
  // as it was.
  Status UnmarshalJSON(std::string_view data) override;
};

}  // namespace tolvex

#endif  // TOLVEX_FILEUPLOAD_LIST_H_
