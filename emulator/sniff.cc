#include "emulator/sniff.h"

#include <magic.h>

#include <memory>

namespace tolvex::emulator {
namespace {

constexpr const char* kFallbackType = "application/octet-stream";

struct MagicCloser {
  void operator()(magic_t m) const { magic_close(m); }
};
using MagicHandle = std::unique_ptr<std::remove_pointer_t<magic_t>, MagicCloser>;

// libmagic handles are not thread-safe and loading the database costs milliseconds, so each
// worker thread keeps one for its lifetime.
magic_t ThreadMagic() {
  thread_local MagicHandle handle = [] {
    MagicHandle h(magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR));
    if (h && magic_load(h.get(), nullptr) != 0) h.reset();
    return h;
  }();
  return handle.get();
}

}  // namespace

std::string SniffMimeType(std::string_view head) {
  // libmagic runs its whole rule set on every buffer (about 110 µs for a 734-byte PDF on a
  // small VM, a quarter of an upload's cost); the signatures that uploads nearly always carry
  // are answered here, with the type that libmagic gives for them.
  struct Signature {
    std::string_view prefix;
    const char* type;
  };
  static constexpr Signature kSignatures[] = {
      {"%PDF-", "application/pdf"},
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"\xff\xd8\xff", "image/jpeg"},
  };
  for (const Signature& s : kSignatures) {
    if (head.substr(0, s.prefix.size()) == s.prefix) return s.type;
  }
  magic_t m = ThreadMagic();
  if (m == nullptr || head.empty()) return kFallbackType;
  const char* type = magic_buffer(m, head.data(), std::min(head.size(), kSniffBytes));
  if (type == nullptr || *type == '\0') return kFallbackType;
  return type;
}

}  // namespace tolvex::emulator
