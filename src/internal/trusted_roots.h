// The root certificates that every TLS connection of one transport trusts,
// read once and shared by all of them. libcurl would otherwise read them for
// each new connection, and with the system's bundle (some 140 roots) that
// costs about 20 ms a connection, far more when many connect at once.

#ifndef TOLVEX_INTERNAL_TRUSTED_ROOTS_H_
#define TOLVEX_INTERNAL_TRUSTED_ROOTS_H_

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

struct x509_store_st;

namespace tolvex::internal {

class TrustedRoots {
 public:
  // The roots of `file` (a PEM bundle) and `dir` (a folder of hashed
  // certificates, read as they are needed), as libcurl's CURLOPT_CAINFO and
  // CURLOPT_CAPATH take them; either may be empty.
  TrustedRoots(std::string file, std::string dir);
  ~TrustedRoots();  // after the read in progress, if any, has ended
  TrustedRoots(const TrustedRoots&) = delete;
  TrustedRoots& operator=(const TrustedRoots&) = delete;

  // Starts reading the roots on a thread of their own, unless they are read
  // or being read (a read that failed is tried again). A connection waits
  // for them only once its TCP handshake is done, so the reading overlaps
  // that round trip. Thread-safe.
  void Prefetch();

  // Why the last read failed, in libcurl's words ("error setting
  // certificate file: PATH"); empty when it did not.
  std::string Failure() const;

  // Sets the handle up to trust these roots alone: libcurl reads none of its
  // own, and each new connection shares the store read once, or fails with
  // CURLE_SSL_CACERT_BADFILE when it could not be read. The store is never
  // written once read, so connections on many threads may use it at once.
  void Use(CURL* curl);

 private:
  enum class State { kUnread, kReading, kRead, kFailed };
  static CURLcode Install(CURL* curl, void* ssl_ctx, void* self);
  void StartLocked();  // `mu_` held, no read in progress
  void Read();

  const std::string file_;
  const std::string dir_;
  mutable std::mutex mu_;
  std::condition_variable read_;  // a read ended
  // Written under `mu_`; read without it by `Prefetch`, which every https
  // call makes, once the roots are read.
  std::atomic<State> state_ = State::kUnread;
  x509_store_st* store_ = nullptr;  // once kRead
  std::string failure_;             // once kFailed
  std::thread reader_;
};

}  // namespace tolvex::internal

#endif  // TOLVEX_INTERNAL_TRUSTED_ROOTS_H_
