// Content-based MIME type detection.
#pragma once

#include <string>
#include <string_view>

namespace tolvex::emulator {

// The first bytes of a file that SniffMimeType looks at; callers may pass just this prefix.
inline constexpr size_t kSniffBytes = size_t{1} << 20;

// The MIME type (such as "application/pdf") that libmagic finds in `head`, the beginning of a
// file. Falls back to "application/octet-stream" when libmagic cannot tell or cannot load its
// database. Thread-safe: each thread uses its own libmagic handle.
std::string SniffMimeType(std::string_view head);

}  // namespace tolvex::emulator
