// The floor under the library's transport: libcurl alone, one easy handle
// reused for every exchange, a fixed boundary and the same four headers. It
// does the rest of the work a client must do per round trip: it opens and
// reads the file, builds the body, and reads each answer with a JSON parser
// (nlohmann's, as the library uses). It writes no log line unless
// BARE_CURL_LOG=1 is set; then it writes the library's line before each
// request, the same bytes, one write(2) to stderr each. The single upload streams
// the file from disk through a read callback, so its memory stays flat. The
// command line and the result line are described in bench/measure.h
// ("stream" is "upload" here; there is no "download").

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "bench/bare_curl.h"
#include "bench/measure.h"

namespace tolvex::bench {
namespace {

// Feeds head, file and tail to libcurl without holding the file in memory.
struct Stream {
  std::string head, tail;
  int fd = -1;
  size_t sent_head = 0, sent_tail = 0;
};

size_t ReadStream(char* buf, size_t size, size_t n, void* user) {
  auto* s = static_cast<Stream*>(user);
  const size_t room = size * n;
  if (s->sent_head < s->head.size()) {
    const size_t k = std::min(room, s->head.size() - s->sent_head);
    std::memcpy(buf, s->head.data() + s->sent_head, k);
    s->sent_head += k;
    return k;
  }
  if (s->fd >= 0) {
    const ssize_t got = ::read(s->fd, buf, room);
    if (got < 0) return CURL_READFUNC_ABORT;
    if (got > 0) return static_cast<size_t>(got);
    ::close(s->fd);
    s->fd = -1;
  }
  const size_t k = std::min(room, s->tail.size() - s->sent_tail);
  std::memcpy(buf, s->tail.data() + s->sent_tail, k);
  s->sent_tail += k;
  return k;
}

// "2026/12/16 06:08:14 Requesting GET \"/files/ID\"\n", the date formatted
// once a second, as the library does.
void LogRequest(const char* method, std::string_view path) {
  static std::time_t prefix_time = -1;
  static char prefix[32];
  static size_t prefix_size = 0;
  if (const std::time_t now = std::time(nullptr); now != prefix_time) {
    std::tm local{};
    localtime_r(&now, &local);
    prefix_size = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
    prefix_time = now;
  }
  char line[256];
  const int n = std::snprintf(line, sizeof line, "%.*sRequesting %s \"%.*s\"\n",
                              static_cast<int>(prefix_size), prefix, method,
                              static_cast<int>(path.size()), path.data());
  if (n > 0 && ::write(STDERR_FILENO, line, std::min<size_t>(n, sizeof line - 1)) < 0) {
    Fail("cannot write the log line");
  }
}

int Main(int argc, char** argv) {
  const Args args = ParseArgs(argc, argv);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, BasicAuth(args.key).c_str());
  headers = curl_slist_append(headers, "Tolvex-Version: 2014-12-08");
  headers = curl_slist_append(headers, "User-Agent: Tolvex/v1 tolvex-cpp/3.0.1");
  headers = curl_slist_append(
      headers, ("Content-Type: multipart/form-data; boundary=" + std::string(kBoundary)).c_str());
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, "Accept:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  // libcurl's default receive buffer, as the library uses for answers read
  // into memory.
  std::string answer;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  const std::string files_url = args.url + "/files";
  const std::string head = PartHead(args.file, "dispute_evidence");
  const std::string tail = PartTail();

  const char* log_env = std::getenv("BARE_CURL_LOG");
  const bool logs = log_env != nullptr && std::string_view(log_env) == "1";
  // The URL's path, which the log line names.
  auto path_of = [](std::string_view url) {
    const size_t host = url.find("://");
    return url.substr(url.find('/', host == std::string_view::npos ? 0 : host + 3));
  };
  auto perform = [&](const char* what, const char* method, std::string_view url) {
    if (logs) LogRequest(method, path_of(url));
    answer.clear();
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200) {
      Fail(std::string(what) + ": " + curl_easy_strerror(rc) + " status " + std::to_string(status));
    }
  };

  if (args.mode == Args::Mode::kDownload) Fail("bare_curl: no download");
  const Stopwatch watch;
  if (args.upload_only) {
    Stream stream{head, tail, ::open(args.file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (stream.fd < 0) Fail("cannot open " + args.file);
    curl_easy_setopt(curl, CURLOPT_URL, files_url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadStream);
    curl_easy_setopt(curl, CURLOPT_READDATA, &stream);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(head.size() + args.file_size + tail.size()));
    perform("upload", "POST", files_url);
    if (DecodeID(answer).empty()) Fail("upload: no identifier");
    watch.Report(1, args.file_size);
    return 0;
  }

  std::string body;
  std::string get_url;
  for (long i = 0; i < args.count; ++i) {
    // Read the file afresh each time, as every other client does.
    const int fd = ::open(args.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Fail("cannot open " + args.file);
    body.assign(head);
    body.resize(head.size() + static_cast<size_t>(args.file_size));
    const ssize_t got = ::read(fd, body.data() + head.size(), static_cast<size_t>(args.file_size));
    ::close(fd);
    if (got != args.file_size) Fail("short read");
    body.append(tail);

    curl_easy_setopt(curl, CURLOPT_URL, files_url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    perform("upload", "POST", files_url);
    const std::string id = DecodeID(answer);
    if (id.empty()) Fail("upload: no identifier");
    get_url.assign(files_url).append("/").append(id);

    curl_easy_setopt(curl, CURLOPT_URL, get_url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    perform("get", "GET", get_url);
    if (DecodeID(answer) != id) Fail("get: identifiers differ");
  }
  watch.Report(args.count, args.count * args.file_size);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return 0;
}

}  // namespace
}  // namespace tolvex::bench

int main(int argc, char** argv) { return tolvex::bench::Main(argc, argv); }
