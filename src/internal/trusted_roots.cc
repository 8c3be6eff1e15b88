#include "internal/trusted_roots.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

namespace tolvex::internal {

TrustedRoots::TrustedRoots(std::string file, std::string dir)
    : file_(std::move(file)), dir_(std::move(dir)) {}

TrustedRoots::~TrustedRoots() {
  if (reader_.joinable()) reader_.join();
  X509_STORE_free(store_);
}

void TrustedRoots::Prefetch() {
  if (state_.load(std::memory_order_acquire) == State::kRead) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ == State::kUnread || state_ == State::kFailed) StartLocked();
}

void TrustedRoots::StartLocked() {
  if (reader_.joinable()) reader_.join();  // a failed read, ended
  state_ = State::kReading;
  reader_ = std::thread([this] { Read(); });
}

std::string TrustedRoots::Failure() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_ == State::kFailed ? failure_ : std::string();
}

void TrustedRoots::Read() {
  X509_STORE* store = X509_STORE_new();
  std::string why;
  if (store == nullptr) {
    why = "out of memory";
  } else if (!file_.empty() && X509_STORE_load_file(store, file_.c_str()) != 1) {
    why = fmt::format("error setting certificate file: {}", file_);
  } else if (!dir_.empty() && X509_STORE_load_path(store, dir_.c_str()) != 1) {
    why = fmt::format("error setting certificate path: {}", dir_);
  } else {
    // As libcurl sets up the store it reads: a certificate of the bundle
    // ends a chain even when it is not self-signed.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    // Each root's extensions decoded now, before any connection uses the
    // store: OpenSSL decodes them at a certificate's first use otherwise,
    // writing into it while other connections read it.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
      X509* root = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
      if (root != nullptr) X509_check_purpose(root, -1, 0);
    }
  }
  if (!why.empty()) {
    X509_STORE_free(store);
    store = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    store_ = store;
    failure_ = std::move(why);
    state_ = store != nullptr ? State::kRead : State::kFailed;
  }
  read_.notify_all();
}

void TrustedRoots::Use(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  // libcurl sets that flag on the store of each new connection, which here
  // is the shared one: it is set once instead, so that no connection writes
  // to a store that others are reading.
  curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_PARTIALCHAIN));
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &TrustedRoots::Install);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, this);
}

CURLcode TrustedRoots::Install(CURL*, void* ssl_ctx, void* self) {
  auto* roots = static_cast<TrustedRoots*>(self);
  std::unique_lock<std::mutex> lock(roots->mu_);
  if (roots->state_ == State::kUnread) roots->StartLocked();
  roots->read_.wait(lock, [roots] { return roots->state_ != State::kReading; });
  if (roots->state_ != State::kRead) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), roots->store_);
  return CURLE_OK;
}

}  // namespace tolvex::internal
