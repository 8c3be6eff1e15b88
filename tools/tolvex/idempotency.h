// Idempotency keys that let the same upload command run again after an
// interruption without creating any file twice.

#ifndef TOLVEX_TOOLS_TOLVEX_IDEMPOTENCY_H_
#define TOLVEX_TOOLS_TOLVEX_IDEMPOTENCY_H_

#include <string>
#include <string_view>

#include "tolvex/error.h"
#include "tolvex/file.h"
#include "tolvex/transfer.h"

namespace tolvex::cli {

// The SHA-256 digest (32 raw bytes) of `data`.
std::string Sha256(std::string_view data);

// `bytes` as lowercase hex digits, two a byte.
std::string Hex(std::string_view bytes);

// The SHA-256 digest (32 raw bytes) of the `size` bytes of `file` from its
// position (fewer if it ends before), read without moving the position, so a
// regular file only: the bytes that an upload of `size` bytes sends. Fails
// with the file's read error, or with kCancelled soon after `cancel` (may be
// null) is cancelled.
Result<std::string> Sha256OfFile(const File& file, int64_t size, const CancellationToken* cancel);

// The idempotency key of one upload: 64 lowercase hex digits of a SHA-256
// over the content's digest, the file's base name, the purpose and the
// secret key's digest, each field preceded by its length so that no two
// different sets of fields give the same input. The same file, name,
// purpose and key always give the same key; a change in any one gives
// another, and two secret keys never share one.
std::string ResumeKey(std::string_view content_digest, std::string_view base_name,
                      std::string_view purpose, std::string_view secret_key_digest);

}  // namespace tolvex::cli

#endif  // TOLVEX_TOOLS_TOLVEX_IDEMPOTENCY_H_
