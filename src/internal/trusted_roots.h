// The root certificates that every TLS connection of one transport trusts,
// read once and shared by all of them. libcurl would otherwise read them for
// each new connection, and with the system's bundle (some 140 roots) that
// costs about 20 ms a connection, far more when many connect at once.

#ifndef TOLVEX_INTERNAL_TRUSTED_ROOTS_H_
#define TOLVEX_INTERNAL_TRUSTED_ROOTS_H_

#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <string>

struct x509_store_st;

namespace tolvex::internal {

class TrustedRoots {
 public:
  // The roots of `file` (a PEM bundle) and `dir` (a folder of hashed
  // certificates, read as they are needed), as libcurl's CURLOPT_CAINFO and
  // CURLOPT_CAPATH take them; either may be empty.
  TrustedRoots(std::string file, std::string dir);
  ~TrustedRoots();
  TrustedRoots(const TrustedRoots&) = delete;
  TrustedRoots& operator=(const TrustedRoots&) = delete;

  // Reads the roots on the first call. Empty once they are read; otherwise
  // why not, in libcurl's words ("error setting certificate file: PATH"). A
  // failure is not kept: the next call tries again. Thread-safe.
  std::string Load();

  // Sets the handle up to trust these roots alone: libcurl reads none of its
  // own, and each new connection shares the store that `Load` read (which
  // must have succeeded before the handle connects). The store is never
  // written after `Load`, so connections on many threads may use it at once.
  void Use(CURL* curl);

 private:
  static CURLcode Install(CURL* curl, void* ssl_ctx, void* self);

  const std::string file_;
  const std::string dir_;
  std::mutex mu_;  // one reader at a time
  std::atomic<x509_store_st*> store_{nullptr};
};

}  // namespace tolvex::internal

#endif  // TOLVEX_INTERNAL_TRUSTED_ROOTS_H_
