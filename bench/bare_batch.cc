// The floor under `tolvex files upload`: libcurl alone making COUNT uploads
// of one file, CONCURRENCY at once, as bench/cli_compare has the tool and the
// Go peer make them. Per upload it does the work every client does: it opens
// and reads the file, makes a fresh idempotency key from OpenSSL's random
// bytes, builds the body (with a fixed boundary), posts it on a reused
// connection and reads the answer with nlohmann's JSON parser. It has no log,
// no retries and no progress, and prints no record.
//
//   bare_batch threads FILE PURPOSE COUNT CONCURRENCY
//       CONCURRENCY threads, each with its own easy handle, as the tool runs
//   bare_batch multi FILE PURPOSE COUNT CONCURRENCY
//       one thread driving CONCURRENCY easy handles through libcurl's multi
//       interface
//
// TOLVEX_UPLOADS_URL and TOLVEX_KEY, and the result line, as for
// bench/measure.h.

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bare_curl.h"
#include "bench/measure.h"

namespace tolvex::bench {
namespace {

struct Batch {
  std::string url, auth, file;
  std::string head, tail;  // the body around the file's bytes
};

// One upload in flight: its handle, its headers, its body and its answer.
struct Upload {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  std::string body, answer;
};

// Readies `u` for the next upload: the file read afresh, a new key.
void Prepare(const Batch& b, Upload* u) {
  unsigned char random[16];
  if (RAND_bytes(random, sizeof random) != 1) Fail("no random bytes");
  std::string key = "Idempotency-Key: ";
  for (unsigned char c : random) {
    key += "0123456789abcdef"[c >> 4];
    key += "0123456789abcdef"[c & 15];
  }
  curl_slist_free_all(u->headers);
  u->headers = nullptr;
  for (const std::string& h :
       {b.auth, std::string("Tolvex-Version: 2014-12-08"),
        std::string("User-Agent: Tolvex/v1 tolvex-cpp/3.0.1"),
        "Content-Type: multipart/form-data; boundary=" + std::string(kBoundary), key,
        std::string("Expect:"), std::string("Accept:")}) {
    u->headers = curl_slist_append(u->headers, h.c_str());
  }

  std::string& body = u->body;
  body.assign(b.head);
  const int fd = ::open(b.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("cannot open " + b.file);
  for (;;) {
    const size_t old = body.size();
    body.resize(old + 64 * 1024);
    const ssize_t got = ::read(fd, body.data() + old, 64 * 1024);
    body.resize(old + static_cast<size_t>(got > 0 ? got : 0));
    if (got <= 0) break;
  }
  ::close(fd);
  body.append(b.tail);

  u->answer.clear();
  curl_easy_setopt(u->curl, CURLOPT_URL, b.url.c_str());
  curl_easy_setopt(u->curl, CURLOPT_HTTPHEADER, u->headers);
  curl_easy_setopt(u->curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(u->curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(u->curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(u->curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(u->curl, CURLOPT_WRITEDATA, &u->answer);
}

void Check(Upload* u, CURLcode rc) {
  long status = 0;
  curl_easy_getinfo(u->curl, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK || status != 200) {
    Fail(std::string("upload: ") + curl_easy_strerror(rc) + " status " + std::to_string(status));
  }
  if (DecodeID(u->answer).empty()) Fail("upload: no identifier");
}

void RunThreads(const Batch& b, long count, std::vector<Upload>& uploads) {
  std::atomic<long> next{0};
  std::vector<std::thread> threads;
  for (Upload& u : uploads) {
    threads.emplace_back([&b, &next, count, u = &u] {
      while (next++ < count) {
        Prepare(b, u);
        Check(u, curl_easy_perform(u->curl));
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

void RunMulti(const Batch& b, long count, std::vector<Upload>& uploads) {
  CURLM* multi = curl_multi_init();
  long started = 0;
  auto start = [&](Upload* u) {
    Prepare(b, u);
    curl_easy_setopt(u->curl, CURLOPT_PRIVATE, u);
    curl_multi_add_handle(multi, u->curl);
    ++started;
  };
  for (Upload& u : uploads) {
    if (started < count) start(&u);
  }
  for (int running = 1; running > 0;) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) Fail("curl_multi_perform");
    int queued;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Upload* u;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&u));
      const CURLcode rc = msg->data.result;
      curl_multi_remove_handle(multi, u->curl);
      Check(u, rc);
      if (started < count) {
        start(u);
        running = 1;
      }
    }
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  curl_multi_cleanup(multi);
}

int Main(int argc, char** argv) {
  const std::string_view mode = argc == 6 ? argv[1] : "";
  const char* url = std::getenv("TOLVEX_UPLOADS_URL");
  const char* key = std::getenv("TOLVEX_KEY");
  const long count = argc == 6 ? std::strtol(argv[4], nullptr, 10) : 0;
  const long concurrency = argc == 6 ? std::strtol(argv[5], nullptr, 10) : 0;
  if ((mode != "threads" && mode != "multi") || url == nullptr || key == nullptr || *key == '\0' ||
      count < 1 || concurrency < 1 || concurrency > 64) {
    std::fprintf(stderr,
                 "usage: %s threads|multi FILE PURPOSE COUNT CONCURRENCY\n"
                 "  with TOLVEX_UPLOADS_URL and TOLVEX_KEY set\n",
                 argv[0]);
    return 2;
  }
  Batch b;
  b.url = std::string(url) + "/files";
  b.auth = BasicAuth(key);
  b.file = argv[2];
  b.head = PartHead(b.file, argv[3]);
  b.tail = PartTail();

  const Stopwatch watch;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<Upload> uploads(static_cast<size_t>(std::min(concurrency, count)));
  if (mode == "threads") {
    RunThreads(b, count, uploads);
  } else {
    RunMulti(b, count, uploads);
  }
  watch.Report(count, 0);
  for (Upload& u : uploads) {
    curl_slist_free_all(u.headers);
    curl_easy_cleanup(u.curl);
  }
  return 0;
}

}  // namespace
}  // namespace tolvex::bench

int main(int argc, char** argv) { return tolvex::bench::Main(argc, argv); }
