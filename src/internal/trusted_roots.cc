#include "internal/trusted_roots.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <fmt/format.h>

namespace tolvex::internal {

TrustedRoots::TrustedRoots(std::string file, std::string dir)
    : file_(std::move(file)), dir_(std::move(dir)) {}

TrustedRoots::~TrustedRoots() { X509_STORE_free(store_.load()); }

std::string TrustedRoots::Load() {
  if (store_.load(std::memory_order_acquire) != nullptr) return std::string();
  std::lock_guard<std::mutex> lock(mu_);
  if (store_.load(std::memory_order_relaxed) != nullptr) return std::string();
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return "out of memory";
  std::string why;
  if (!file_.empty() && X509_STORE_load_file(store, file_.c_str()) != 1) {
    why = fmt::format("error setting certificate file: {}", file_);
  } else if (!dir_.empty() && X509_STORE_load_path(store, dir_.c_str()) != 1) {
    why = fmt::format("error setting certificate path: {}", dir_);
  }
  if (!why.empty()) {
    X509_STORE_free(store);
    return why;
  }
  // As libcurl sets up the store it reads: a certificate of the bundle ends a
  // chain even when it is not self-signed (an intermediate trusted as such).
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  store_.store(store, std::memory_order_release);
  return std::string();
}

void TrustedRoots::Use(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  // libcurl sets that flag on the store of each new connection, which here is
  // the shared one: it is set above instead, so that no connection writes to
  // a store that others are reading.
  curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_PARTIALCHAIN));
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &TrustedRoots::Install);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, this);
}

CURLcode TrustedRoots::Install(CURL*, void* ssl_ctx, void* self) {
  X509_STORE* store = static_cast<TrustedRoots*>(self)->store_.load(std::memory_order_acquire);
  // Without a store the connection trusts nothing and fails its verification.
  if (store != nullptr) SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

}  // namespace tolvex::internal
