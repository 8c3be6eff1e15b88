// The multipart body of a file upload. The fuzzer picks the purpose, the
// file's name (a file of that name is written in a private temporary
// directory) and its content, and a prefix the body already holds. The body
// must keep the prefix, have the exact multipart framing, and read back to
// the same fields twice over: with a strict parser here, and with the HTTP
// server library's own multipart parser after a POST to an in-process
// loopback server.

#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <httplib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz/check.h"
#include "tolvex/fileupload.h"

namespace {

struct Part {
  std::string name;
  std::string filename;  // as written between the quotes, still escaped
  std::string content_type;
  std::string content;
};

// A loopback server that keeps the parts of the last multipart POST.
struct PartServer {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::mutex mu;
  std::vector<Part> parts;

  PartServer() {
    server.Post("/files", [this](const httplib::Request& req, httplib::Response& res) {
      std::vector<Part> got;
      for (const auto& [name, file] : req.files) {
        got.push_back({file.name, file.filename, file.content_type, file.content});
      }
      std::lock_guard<std::mutex> lock(mu);
      parts = std::move(got);
      res.set_content("{}", "application/json");
    });
    server.set_tcp_nodelay(true);
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
};

std::string& TempDir() {
  static std::string dir;
  return dir;
}

PartServer* Server() {
  static PartServer* server = new PartServer();  // lives as long as the process
  return server;
}

httplib::Client* Client() {
  static httplib::Client* client = [] {
    auto* c = new httplib::Client("127.0.0.1", Server()->port);
    c->set_keep_alive(true);
    c->set_tcp_nodelay(true);
    c->set_read_timeout(10, 0);
    return c;
  }();
  return client;
}

// What the file part must carry as its file name: the name with '\' and '"'
// escaped by a backslash and CR and LF percent-escaped.
std::string Quoted(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A strict reading of one part: header lines up to a blank line, then the
// content. Returns false when the framing is not what the client writes.
bool ParsePart(std::string_view text, Part* part) {
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  std::string_view headers = text.substr(0, end + 2);
  part->content = std::string(text.substr(end + 4));
  while (!headers.empty()) {
    const size_t eol = headers.find("\r\n");
    const std::string_view line = headers.substr(0, eol);
    headers.remove_prefix(eol + 2);
    constexpr std::string_view kDisposition = "Content-Disposition: form-data; name=\"";
    constexpr std::string_view kType = "Content-Type: ";
    if (line.substr(0, kDisposition.size()) == kDisposition) {
      std::string_view rest = line.substr(kDisposition.size());
      const size_t quote = rest.find('"');
      if (quote == std::string_view::npos) return false;
      part->name = std::string(rest.substr(0, quote));
      rest.remove_prefix(quote + 1);
      if (rest.empty()) continue;
      constexpr std::string_view kFilename = "; filename=\"";
      if (rest.substr(0, kFilename.size()) != kFilename || rest.back() != '"') return false;
      rest = rest.substr(kFilename.size(), rest.size() - kFilename.size() - 1);
      // Every '"' inside must be escaped, and the text must not end inside an escape.
      for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '\\') {
          if (i + 1 == rest.size()) return false;
          ++i;
        } else if (rest[i] == '"' || rest[i] == '\r' || rest[i] == '\n') {
          return false;
        }
      }
      part->filename = std::string(rest);
    } else if (line.substr(0, kType.size()) == kType) {
      part->content_type = std::string(line.substr(kType.size()));
    } else {
      return false;
    }
  }
  return true;
}

bool IsBoundary(std::string_view b) {
  if (b.size() != 60) return false;
  for (const char c : b) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string SafeName(std::string name) {
  for (char& c : name) {
    if (c == '/' || c == '\0') c = '_';
  }
  if (name.empty() || name == "." || name == "..") name = "f";
  return name;
}

void CheckParts(const std::vector<Part>& parts, const std::string& purpose, const std::string& name,
                const std::string& content, const char* parser) {
  const size_t want = purpose.empty() ? 1 : 2;
  FUZZ_CHECK(parts.size() == want, "%s: %zu parts, want %zu", parser, parts.size(), want);
  for (const Part& p : parts) {
    if (p.name == "purpose") {
      FUZZ_CHECK(!purpose.empty() && p.content == purpose && p.filename.empty(),
                 "%s: the purpose does not read back", parser);
    } else {
      FUZZ_CHECK(p.name == "file", "%s: unexpected part \"%s\"", parser, p.name.c_str());
      FUZZ_CHECK(p.filename == Quoted(name), "%s: file name \"%s\", want \"%s\"", parser,
                 p.filename.c_str(), Quoted(name).c_str());
      FUZZ_CHECK(p.content_type == "application/octet-stream", "%s: content type \"%s\"", parser,
                 p.content_type.c_str());
      FUZZ_CHECK(p.content == content, "%s: content of %zu bytes, want %zu", parser,
                 p.content.size(), content.size());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/tolvex-fuzz-XXXXXX";
  FUZZ_CHECK(mkdtemp(dir) != nullptr, "mkdtemp failed");
  TempDir() = dir;
  Server();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string prefix = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 8));
  const std::string purpose = in.ConsumeRandomLengthString(128);
  const std::string name = SafeName(in.ConsumeRandomLengthString(200));
  const std::string content = in.ConsumeRemainingBytesAsString();

  const std::string path = TempDir() + "/" + name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0, "cannot create the file");
  FUZZ_CHECK(::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()),
             "short write");
  ::close(fd);

  tolvex::Result<tolvex::File> file = tolvex::File::Open(path);
  FUZZ_CHECK(file.err.ok(), "open: %s", file.err.Text().c_str());
  tolvex::FileUploadParams params;
  params.Purpose = purpose;
  params.File = &*file.value;
  std::string body = prefix;
  tolvex::Result<std::string> boundary = params.AppendDetails(&body);
  ::unlink(path.c_str());
  FUZZ_CHECK(boundary.err.ok(), "AppendDetails: %s", boundary.err.Text().c_str());
  const std::string& b = *boundary.value;
  FUZZ_CHECK(IsBoundary(b), "boundary \"%s\" is not 60 lower-case hex digits", b.c_str());
  FUZZ_CHECK(body.compare(0, prefix.size(), prefix) == 0, "the prefix was not kept");

  // Strict framing: "--B\r\n" part ("\r\n--B\r\n" part)* "\r\n--B--\r\n".
  std::string_view rest = std::string_view(body).substr(prefix.size());
  const std::string first = "--" + b + "\r\n", next = "\r\n--" + b + "\r\n",
                    close = "\r\n--" + b + "--\r\n";
  FUZZ_CHECK(rest.substr(0, first.size()) == first, "the body does not open with the boundary");
  FUZZ_CHECK(rest.size() >= first.size() + close.size() &&
                 rest.substr(rest.size() - close.size()) == close,
             "the body does not end with the closing delimiter");
  rest = rest.substr(first.size(), rest.size() - first.size() - close.size());
  std::vector<Part> parts;
  for (;;) {
    const size_t cut = rest.find(next);
    Part part;
    FUZZ_CHECK(ParsePart(rest.substr(0, cut), &part), "a part is malformed");
    parts.push_back(std::move(part));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + next.size());
  }
  CheckParts(parts, purpose, name, content, "strict parser");

  httplib::Result res =
      Client()->Post("/files", body.substr(prefix.size()), "multipart/form-data; boundary=" + b);
  FUZZ_CHECK(res && res->status == 200, "the loopback POST failed");
  std::vector<Part> served;
  {
    std::lock_guard<std::mutex> lock(Server()->mu);
    served = std::move(Server()->parts);
  }
  CheckParts(served, purpose, name, content, "server");
  return 0;
}
