#include "idempotency.h"

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "tolvex/file.h"

namespace tolvex::cli {
namespace {

// Names the derivation, so that a later change of its fields gives keys
// that can never meet the keys of this one.
constexpr std::string_view kDomain = "tolvex files upload: resume key v1";

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) {
    // Neither call fails for SHA-256 short of memory exhaustion, which the
    // process does not survive anyway.
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) std::abort();
  }
  void Update(std::string_view data) {
    if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) std::abort();
  }
  // A field whose length goes first, as 8 bytes big-endian.
  void Field(std::string_view data) {
    char length[8];
    uint64_t n = data.size();
    for (int i = 7; i >= 0; --i, n >>= 8) length[i] = static_cast<char>(n & 0xff);
    Update(std::string_view(length, sizeof length));
    Update(data);
  }
  std::string Final() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out, &n) != 1) std::abort();
    return std::string(reinterpret_cast<const char*>(out), n);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
};

}  // namespace

std::string Sha256(std::string_view data) {
  Digest d;
  d.Update(data);
  return d.Final();
}

Result<std::string> Sha256OfFile(const File& file, const CancellationToken* cancel) {
  Digest d;
  // One buffer a thread: made afresh for each file, its zeroing alone would
  // cost more than hashing a small file.
  thread_local std::vector<char> buf(256 * 1024);
  for (int64_t at = file.position();;) {
    if (cancel != nullptr && cancel->cancelled()) {
      return {std::nullopt, Status(StatusCode::kCancelled, "cancelled")};
    }
    Result<size_t> n = file.ReadAt(buf.data(), buf.size(), at);
    if (!n.ok()) return {std::nullopt, n.err};
    if (*n.value == 0) break;
    d.Update(std::string_view(buf.data(), *n.value));
    at += static_cast<int64_t>(*n.value);
  }
  return {d.Final(), Status()};
}

std::string ResumeKey(std::string_view content_digest, std::string_view base_name,
                      std::string_view purpose, std::string_view secret_key_digest) {
  Digest d;
  d.Field(kDomain);
  d.Field(content_digest);
  d.Field(base_name);
  d.Field(purpose);
  d.Field(secret_key_digest);
  std::string hex;
  for (unsigned char c : d.Final()) hex += fmt::format("{:02x}", c);
  return hex;
}

}  // namespace tolvex::cli
