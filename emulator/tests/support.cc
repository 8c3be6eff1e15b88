/*
 * Builds the PDFs and multipart bodies that tests upload, and gives them an emulator to send to,
 * either inside the test process or as a child process. Raw connections keep all received bytes in
 * one buffer that their read calls share, so bytes read by one call stay visible to the next. For
 * a child process, the port read from its first output line decides whether it counts as started,
 * and reaping it resets the pid so that later signals do nothing. Deadlines use the steady clock,
 * so a change of wall time does not shift them.
 */
#include "emulator/tests/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "emulator/auth.h"

namespace tolvex::emulator::testing {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string MakePdf(size_t size) {
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>",
  };
  // Offsets are recorded while the text grows, so padding placed before the objects shifts them
  // all and the table still matches.
  auto build = [&](const std::string& padding) {
    std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n" + padding;
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
      offsets.push_back(pdf.size());
      pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
    }
    size_t xref = pdf.size();
    pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
    for (size_t off : offsets) pdf += fmt::format("{:010} 00000 n \n", off);
    pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n",
                       objects.size() + 1, xref);
    return pdf;
  };
  // The padding is a comment line. The xref offsets are fixed-width but startxref is not, so
  // the padding is corrected once more after a first try.
  std::string pdf = build("");
  size_t base = pdf.size();
  // The shortest comment line, "%" and a newline, takes 2 bytes. A size with no room for it gets
  // the unpadded document, which is 335 bytes.
  if (size < base + 2) return pdf;
  size_t fill = size - base - 2;
  // The comment line, built by fmt: GCC 12 warns of an overlap that cannot happen in
  // "%" + std::string(n, 'x').
  auto padding = [](size_t n) { return fmt::format("%{}\n", std::string(n, 'x')); };
  pdf = build(padding(fill));
  // For 734 bytes the xref offset has 3 digits with or without padding, so the first try fits. For
  // 5 MiB it grows from 3 digits to 7, the first try is 4 bytes too long, and the fill shrinks by
  // 4.
  if (pdf.size() > size) pdf = build(padding(fill - (pdf.size() - size)));
  return pdf;
}

std::string MultipartBody(const std::string& boundary, const std::vector<Part>& parts) {
  std::string body;
  for (size_t i = 0; i < parts.size(); ++i) {
    const Part& p = parts[i];
    // The CRLF before a boundary belongs to the delimiter, not to the content, so a part's bytes
    // arrive unchanged. The boundary must not occur inside any content.
    body += (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
    std::string disposition = "Content-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) disposition += "; filename=\"" + *p.filename + "\"";
    disposition += "\r\n";
    // A part without a filename has an empty type line, so content_type_first changes nothing for
    // it.
    std::string type = p.filename ? "Content-Type: application/octet-stream\r\n" : "";
    body += p.content_type_first ? type + disposition : disposition + type;
    body += "\r\n" + p.content;
  }
  return body + "\r\n--" + boundary + "--\r\n";
}

std::string Base64(const std::string& text) {
  // EVP_EncodeBlock writes 4 characters for each started group of 3 bytes, then a NUL, which needs
  // the extra byte. For 4 input bytes that is 8 + 1; the returned 8 leaves out the NUL, and the
  // resize drops it.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

nlohmann::json Json(const std::string& body) {
  // With exceptions off, a bad body yields a discarded value. The check below is not fatal, so the
  // caller still receives that value.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << "not JSON: " << body;
  return j;
}

bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // The predicate runs at least once, even with a zero timeout, and is not interrupted: a slow
  // call that ends in true after the deadline still counts as success.
  while (!predicate()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

RawConnection::RawConnection(int port) {
  // Close-on-exec keeps a spawned emulator from inheriting the socket, which would hold the
  // connection open after Close.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) Close();
}

RawConnection::~RawConnection() { Close(); }

void RawConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting the descriptor makes a second Close harmless, such as the destructor's after an
  // explicit one. Bytes already received stay in buffer_.
  fd_ = -1;
}

bool RawConnection::Send(const std::string& data) {
  size_t sent = 0;
  while (fd_ >= 0 && sent < data.size()) {
    // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

std::string RawConnection::ReadUntil(const std::function<bool(const std::string&)>& done,
                                     std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // The condition is tested before reading, so bytes left from earlier calls can satisfy it at
  // once. It sees the whole buffer: after an interim 100 answer, the next call's text still begins
  // with that answer.
  while (fd_ >= 0 && !done(buffer_)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) break;
    buffer_.append(buf, static_cast<size_t>(n));
  }
  return buffer_;
}

namespace {

// The length of the whole answer (headers and a Content-Length body) that
// starts at `from` in `s`, or 0 while it is not all there.
size_t AnswerLength(const std::string& s, size_t from) {
  const size_t end = s.find("\r\n\r\n", from);
  if (end == std::string::npos) return 0;
  const std::string head = s.substr(from, end - from);
  const size_t cl = head.find("Content-Length: ");
  // Counted from `from`, including the blank line. An answer without a Content-Length has no body
  // here: "HTTP/1.1 100 Continue" has 21 characters, so with its 4 closing bytes the length is 25.
  const size_t length =
      end + 4 - from + (cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16)));
  return s.size() >= from + length ? length : 0;
}

}  // namespace

std::string RawConnection::ReadAnswer() {
  // Measures from the start of the buffer and does not move taken_, so it suits the first answer
  // on a connection. What it returns is the whole buffer, which can hold more than that answer, or
  // less after a timeout.
  return ReadUntil([](const std::string& s) { return AnswerLength(s, 0) > 0; });
}

std::string RawConnection::TakeAnswer(std::chrono::milliseconds timeout) {
  const size_t length = AnswerLength(
      ReadUntil([this](const std::string& s) { return AnswerLength(s, taken_) > 0; }, timeout),
      taken_);
  // An incomplete answer leaves taken_ alone, so a later call can still return it whole. After a
  // 25-byte interim answer taken_ is 25, and the next answer is measured from there.
  if (length == 0) return "";
  std::string answer = buffer_.substr(taken_, length);
  taken_ += length;
  return answer;
}

bool RawConnection::PeerClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) return true;
    // Data that arrives before the close must be read to reach the end of the stream; it is kept
    // for later reads.
    buffer_.append(buf, static_cast<size_t>(n));
  }
  return true;
}

InProcessEmulator::InProcessEmulator(ServerOptions options) {
  options.port = 0;
  options.log_requests = false;
  Result<std::unique_ptr<EmulatorServer>> server = EmulatorServer::Create(std::move(options));
  EXPECT_TRUE(server.ok()) << (server.ok() ? "" : server.error());
  // The checks here do not stop the test. After a failed Create there is no server, so server()
  // must not be called, and port() stays 0.
  if (!server.ok()) return;
  server_ = std::move(server.value());
  Result<int> port = server_->Start();
  EXPECT_TRUE(port.ok()) << (port.ok() ? "" : port.error());
  if (port.ok()) port_ = port.value();
}

std::unique_ptr<httplib::Client> InProcessEmulator::Client(const std::string& key) const {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
  // The key is the user name and the password is empty. An empty key gives a client that sends no
  // credentials.
  if (!key.empty()) client->set_basic_auth(key.c_str(), "");
  client->set_read_timeout(30, 0);
  return client;
}

EmulatorProcess::EmulatorProcess(std::vector<std::string> args) {
  stderr_path_ = fs::path(::testing::TempDir()) / ("emulator-stderr-" + RandomAlphanumeric(8));
  bool has_port = false;
  for (const std::string& a : args) has_port = has_port || a == "--port";
  args.insert(args.begin(), TOLVEX_EMULATOR_BIN);
  if (!has_port) args.insert(args.begin() + 1, {"--port", "0"});

  int out[2];
  // Returning here leaves port_ at 0, so started() is false. Both pipe ends close on exec, while
  // the copies made by dup2 stay open in the child.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The argument array is built before the fork and points into args, leaving the child only dup2,
  // execv and _exit to call.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err);

  std::string text;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (text.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    // Short polls let the loop recheck its 20 second deadline while the child is silent. A child
    // that exits early ends the loop through end of file.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof(buf));
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) lines_.push_back(line);
  if (!lines_.empty()) {
    size_t colon = lines_[0].rfind(':');
    // The port is the number after the last colon, so a line ending in ":8080" gives 8080. Text
    // that is not a number gives 0, which reads as not started.
    if (colon != std::string::npos) port_ = std::atoi(lines_[0].c_str() + colon + 1);
  }
}

EmulatorProcess::~EmulatorProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  fs::remove(stderr_path_, ec);
}

void EmulatorProcess::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

int EmulatorProcess::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  bool exited =
      WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(30));
  // On a timeout pid_ is kept, so the destructor can still kill and reap the child.
  if (!exited) return -1;
  // Once reaped, the pid may be reused by the system, so it is forgotten before Signal or the
  // destructor could hit another process. Death by SIGTERM, signal 15, returns 143.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int EmulatorProcess::StopWith(int sig) {
  Signal(sig);
  return Wait();
}

std::string EmulatorProcess::Stderr() const {
  std::ifstream in(stderr_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

long EmulatorProcess::RssKiB() const {
  std::ifstream status(fmt::format("/proc/{}/status", pid_));
  for (std::string line; std::getline(status, line);) {
    // The number follows the 6-character label, and atol skips the blanks between them. After Wait
    // no such file opens, so the result is -1.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

bool EmulatorProcess::Running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }

TempDir::TempDir() {
  path_ = fs::path(::testing::TempDir()) / ("emulator-" + RandomAlphanumeric(12));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Declare the directory before any emulator that uses it: locals are destroyed in reverse order,
  // so the process is gone before its files are removed.
  fs::remove_all(path_, ec);
}

}  // namespace tolvex::emulator::testing
