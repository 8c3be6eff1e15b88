#include "idempotency.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "tolvex/file.h"

namespace tolvex::cli {
namespace {

// Names the derivation, so that a later change of its fields gives keys
// that can never meet the keys of this one.
constexpr std::string_view kDomain = "tolvex files upload: resume key v1";

// Fetched once: named by EVP_sha256(), SHA-256 is looked up again for
// each digest, under a lock that every thread of the process shares.
const EVP_MD* Sha256Method() {
  static const EVP_MD* const md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) std::abort();
    return fetched;
  }();
  return md;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) {
    // Neither call fails for SHA-256 short of memory exhaustion, which the
    // process does not survive anyway.
    if (!ctx_ || EVP_DigestInit_ex2(ctx_.get(), Sha256Method(), nullptr) != 1) std::abort();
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

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[c >> 4];
    out[2 * i + 1] = kDigits[c & 0xf];
  }
  return out;
}

Result<std::string> Sha256OfFile(const File& file, int64_t size, const CancellationToken* cancel) {
  Digest d;
  // One buffer a thread: made afresh for each file, its zeroing alone would
  // cost more than hashing a small file.
  thread_local std::vector<char> buf(256 * 1024);
  const int64_t start = file.position();
  for (int64_t done = 0; done < size;) {
    if (cancel != nullptr && cancel->cancelled()) {
      return {std::nullopt, Status(StatusCode::kCancelled, "cancelled")};
    }
    const auto want = static_cast<size_t>(std::min<int64_t>(size - done, buf.size()));
    Result<size_t> n = file.ReadAt(buf.data(), want, start + done);
    if (!n.ok()) return {std::nullopt, n.err};
    // A file that shrank meanwhile fails its upload, which sends `size` bytes.
    if (*n.value == 0) break;
    d.Update(std::string_view(buf.data(), *n.value));
    done += static_cast<int64_t>(*n.value);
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
  return Hex(d.Final());
}

}  // namespace tolvex::cli
