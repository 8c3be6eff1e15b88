// The emulator binary under hostile and careless input, over real loopback sockets: each
// probe's answer, whether the connection was closed where it must be, that a well-behaved
// client is still served, and the process's memory before and after. Each test prints its
// figures on lines starting "figure:".
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <fstream>
#include <iostream>
#include <thread>

#include "emulator/tests/support.h"

namespace tolvex::emulator::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// Passed to the emulator as --max-upload-bytes, so the endless file part below is refused after
// about 1 MiB of its 256 MiB.
constexpr uint64_t kMaxUpload = 1 << 20;
constexpr char kBoundary[] = "hostileboundary";
constexpr size_t kMiB = size_t{1} << 20;

// Returns a complete header line with its CRLF, ready to be spliced into a hand-written request
// head.
std::string BasicAuth() {
  const std::string user = std::string(kKey) + ":";
  // Base64 gives four characters for each three bytes begun, and EVP_EncodeBlock adds a NUL. A
  // user string of 10 bytes needs 4 * 4 + 1 = 17 bytes of room; the call returns 16 and the resize
  // below drops the NUL.
  std::string out(4 * ((user.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(user.data()),
                          static_cast<int>(user.size()));
  out.resize(static_cast<size_t>(n));
  return "Authorization: Basic " + out + "\r\n";
}

// The size is written in hex: 26 bytes of data start with "1a". Empty data would give "0\r\n\r\n",
// the chunk that ends a body, so callers that want an endless body must pass at least one byte.
std::string Chunk(const std::string& data) {
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

// endl flushes, so the figures printed so far survive if the test hangs or crashes later.
void Figure(const std::string& text) { std::cout << "figure: " << text << std::endl; }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// What a probe got back, and its connection.
struct Outcome {
  std::string answer;
  // Counts the bytes the local socket accepted; the server may have read fewer.
  size_t sent = 0;
  // Kept open after the probe so that the caller can check whether the server closes its side.
  std::unique_ptr<RawConnection> raw;
};

// Sends `head`, then `body_bytes` more bytes made by `next` (called with how much it may
// give), stopping early once the server answers or stops reading; then reads the answer.
// Bounded by `deadline`.
Outcome Probe(int port, const std::string& head, uint64_t body_bytes,
              const std::function<std::string(size_t)>& next,
              std::chrono::seconds deadline = std::chrono::seconds(60)) {
  Outcome out;
  out.raw = std::make_unique<RawConnection>(port);
  RawConnection& raw = *out.raw;
  // The answer stays empty here, so the caller's check of the status line fails.
  if (!raw.connected()) return out;
  std::string pending = head;
  uint64_t generated = 0;
  const auto until = Clock::now() + deadline;
  while (Clock::now() < until) {
    if (pending.empty() && generated < body_bytes) {
      // At most 64 KiB is asked for at a time, so a 256 MiB probe does not occupy that much memory
      // in the test itself.
      pending = next(static_cast<size_t>(std::min<uint64_t>(body_bytes - generated, 64 * 1024)));
      // Counts what `next` really gave, which may be less or more than it was asked for, so the
      // total can pass body_bytes by part of one piece.
      generated += pending.size();
    }
    if (pending.empty()) break;
    // Waiting for input as well as for room to write lets the loop notice a refusal that comes in
    // the middle of the body.
    pollfd p{raw.fd(), POLLIN | POLLOUT, 0};
    // The one-second limit brings the loop back to its deadline check even when the server neither
    // reads nor answers.
    if (::poll(&p, 1, 1000) <= 0) continue;
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) break;  // the server answered or left
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
    // kill the test. MSG_DONTWAIT sends only what fits, because a writable socket need not have
    // room for all of `pending`.
    ssize_t n = ::send(raw.fd(), pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;
    out.sent += static_cast<size_t>(n);
    pending.erase(0, static_cast<size_t>(n));
  }
  // Read even after a failed send, since the server may have answered before it closed.
  out.answer = raw.ReadAnswer();
  return out;
}

// With no body bytes to generate, `next` is not called; the text is the whole request.
Outcome ProbeText(int port, const std::string& text) {
  return Probe(port, text, 0, [](size_t) { return std::string(); });
}

// Counts status-line starts. More than one means that bytes meant as a body were taken for another
// request and answered.
int CountAnswers(const std::string& text) {
  int n = 0;
  for (size_t at = text.find("HTTP/1.1 "); at != std::string::npos;
       at = text.find("HTTP/1.1 ", at + 1))
    ++n;
  return n;
}

// A well-behaved client on a fresh connection is served, within a generous deadline.
void ExpectServed(int port, const char* what) {
  httplib::Client client("127.0.0.1", port);
  client.set_basic_auth(kKey, "");
  client.set_connection_timeout(30, 0);
  client.set_read_timeout(30, 0);
  auto start = Clock::now();
  httplib::Result res = client.Get("/v1/files?limit=1");
  // A fatal assertion in a helper leaves only the helper, so the calling test goes on with its
  // next row.
  ASSERT_TRUE(res) << what << ": a well-behaved client got no answer";
  EXPECT_EQ(res->status, 200) << what;
  Figure(fmt::format("{}: well-behaved GET answered in {:.3f} s", what,
                     Seconds(Clock::now() - start)));
}

// Each test gets its own emulator process with one stored file, so memory figures, faults and
// shutdowns do not carry over from one test to the next.
class HostileInputTest : public ::testing::Test {
 protected:
  HostileInputTest()
      : emulator_({"--key", kKey, "--max-upload-bytes", std::to_string(kMaxUpload), "--quiet"}) {}

  // The checks stand here because ASSERT macros cannot be used in a constructor. If one fails, the
  // test body is not run.
  void SetUp() override {
    ASSERT_TRUE(emulator_.started());
    httplib::Client client("127.0.0.1", emulator_.port());
    client.set_basic_auth(kKey, "");
    // The range tests count on this size: 5000 bytes, with 4999 as the last valid offset.
    content_ = MakePdf(5000);
    httplib::Result res = client.Post("/v1/files",
                                      MultipartBody(kBoundary, {{"purpose", {}, "dispute_evidence"},
                                                                {"file", "a.pdf", content_}}),
                                      std::string("multipart/form-data; boundary=") + kBoundary);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    id_ = Json(res->body)["id"];
  }

  int port() const { return emulator_.port(); }

  EmulatorProcess emulator_;
  std::string content_;
  std::string id_;
};

TEST_F(HostileInputTest, EachProbeIsRefusedAndOthersAreStillServed) {
  // Ends without the blank line, so each probe can add headers of its own before closing the
  // block.
  const std::string get = "GET /v1/files HTTP/1.1\r\nHost: x\r\n";
  // A complete request of 35 bytes. Placed after a broken one, it shows by a second status line if
  // the server kept reading past the refusal.
  const std::string smuggled = "GET /v1/files HTTP/1.1\r\nHost: x\r\n\r\n";
  // Valid credentials make sure that a refusal is due to the body and not to a 401. Chunked coding
  // announces no total size, so the server has to enforce its limits while it reads.
  const std::string upload_head = fmt::format(
      "POST /v1/files HTTP/1.1\r\nHost: x\r\n{}Content-Type: multipart/form-data; "
      "boundary={}\r\nTransfer-Encoding: chunked\r\n\r\n",
      BasicAuth(), kBoundary);
  auto filler = [](char c) { return [c](size_t n) { return std::string(n, c); }; };
  auto as_chunks = [](std::function<std::string(size_t)> inner) {
    // Sixteen bytes are set aside for the framing: asked for 65,536, it wraps 65,520 bytes ("fff0"
    // in hex) and returns 65,528. Small requests are used whole, so the data is not empty and no
    // chunk ends the body by accident.
    return [inner](size_t n) { return Chunk(inner(n > 16 ? n - 16 : n)); };
  };
  std::string part_head = fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n",
      kBoundary);
  int extra_part = 0;
  // The requested size is ignored and one part is returned per call. The counter, captured by
  // reference, gives each part a different name. A part with its chunk framing takes up to 8,076
  // bytes, so the row's budget of 4000 * 8100 covers a little over 4,000 parts.
  auto decorative_parts = [&](size_t) {
    // Empty parts with 8,000-byte names, without end.
    return Chunk(fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}{}\"\r\n\r\n\r\n",
                             kBoundary, extra_part++, std::string(8000, 'n')));
  };
  // The first range and 2,699 more make 9 + 2699 * 4 = 10,805 bytes. The row expects 416, not 431,
  // so the value has to stay within the header limit for the range check to be reached.
  std::string many_ranges = "bytes=0-0";
  for (int i = 1; i < 2700; ++i) many_ranges += ",0-0";
  // Each line is only 58 bytes long, so no limit on a single line stops these; together they come
  // to 5.8 MB, which a limit on the header block as a whole must refuse.
  std::string many_headers = get;
  for (int i = 0; i < 100000; ++i)
    many_headers += fmt::format("X-Probe-{:06}: {}\r\n", i, std::string(40, 'v'));
  many_headers += "\r\n";

  struct Row {
    const char* name;  // the row of the hostile-input table
    // Stored as a function and run in the loop below, so each probe starts only after the row
    // before it has been checked.
    std::function<Outcome()> probe;
    const char* status;  // the status line's start
    // True where the end of the request is unknown or its body was left unread: what follows on
    // the connection cannot be trusted to start a new request. The well-framed 416 rows leave it
    // false.
    bool closes;
  };
  const Row rows[] = {
      // 256 MiB of one header line without its end: refused once the header limit is passed.
      {"F1 endless header line",
       [&] { return Probe(port(), get + "X-Long: ", 256 * kMiB, filler('a')); }, "HTTP/1.1 431",
       true},
      {"F2 100,000 header lines", [&] { return ProbeText(port(), many_headers); }, "HTTP/1.1 431",
       true},
      {"F3 4,000 decorative parts",
       [&] { return Probe(port(), upload_head, 4000 * 8100, decorative_parts); }, "HTTP/1.1 400",
       true},
      // A boundary, then 256 MiB without the end of the part's header block.
      {"F4 endless part header",
       [&] {
         // After the boundary line come only "h" bytes, with no blank line to end the part's
         // headers, so the refusal must come from a limit on that block.
         return Probe(port(), upload_head + Chunk("--" + std::string(kBoundary) + "\r\n"),
                      256 * kMiB, as_chunks(filler('h')));
       },
       "HTTP/1.1 400", true},
      // A file part that never ends: the size limit applies while it streams in.
      {"F4 endless file part",
       [&] {
         return Probe(port(), upload_head + Chunk(part_head), 256 * kMiB, as_chunks(filler('f')));
       },
       "HTTP/1.1 413", true},
      // Each of these bodies is a second request that must not be answered.
      {"F8 Content-Length +N",
       [&] {
         // Sends "+35". Common number parsers accept the sign, but a length may consist of digits
         // only.
         return ProbeText(port(), fmt::format("{}Content-Length: +{}\r\n\r\n{}", get,
                                              smuggled.size(), smuggled));
       },
       "HTTP/1.1 400", true},
      {"F8 Content-Length Nabc",
       [&] {
         // Sends "35abc", which a parser that stops at the first non-digit would read as 35.
         return ProbeText(port(), fmt::format("{}Content-Length: {}abc\r\n\r\n{}", get,
                                              smuggled.size(), smuggled));
       },
       "HTTP/1.1 400", true},
      {"F8 two Content-Length",
       [&] {
         // Both lengths are the same and right, and the request must be refused all the same.
         return ProbeText(port(),
                          fmt::format("{}Content-Length: {}\r\nContent-Length: {}\r\n\r\n{}", get,
                                      smuggled.size(), smuggled.size(), smuggled));
       },
       "HTTP/1.1 400", true},
      {"F8 Content-Length and chunked",
       [&] {
         // The length is 35 + 5 = 40 and covers the closing chunk and the second request. Read by
         // length, all of it is body; read as chunked, the body ends after 5 bytes and a second
         // request follows. Two servers in a row could disagree, so the request is refused.
         return ProbeText(
             port(),
             fmt::format("{}Content-Length: {}\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n{}",
                         get, smuggled.size() + 5, smuggled));
       },
       "HTTP/1.1 400", true},
      {"M1 bad request line",
       [&] { return ProbeText(port(), "GET /v1/files HTTP/9.9\r\nHost: x\r\n\r\n" + smuggled); },
       "HTTP/1.1 400", true},
      {"M1 over-long header",
       [&] {
         // The header block does end here, so the second request after it would be parsed if the
         // connection were used further.
         return ProbeText(port(),
                          get + "X-Long: " + std::string(20000, 'a') + "\r\n\r\n" + smuggled);
       },
       "HTTP/1.1 431", true},
      // Without a length, the body would run until the peer closes.
      {"M2 Transfer-Encoding identity",
       [&] {
         return ProbeText(
             port(),
             fmt::format(
                 "POST /v1/files HTTP/1.1\r\nHost: x\r\n{}Transfer-Encoding: identity\r\n\r\n{}",
                 BasicAuth(), smuggled));
       },
       "HTTP/1.1 400", true},
      {"M4 range past the end",
       [&] {
         // The range starts beyond the 5000 stored bytes. The request itself is well formed, so
         // the connection need not be closed.
         return ProbeText(port(), fmt::format("GET /v1/files/{}/contents HTTP/1.1\r\nHost: "
                                              "x\r\n{}Range: bytes=999999999-\r\n\r\n",
                                              id_, BasicAuth()));
       },
       "HTTP/1.1 416", false},
      {"M4 2,700 ranges",
       [&] {
         return ProbeText(
             port(),
             fmt::format("GET /v1/files/{}/contents HTTP/1.1\r\nHost: x\r\n{}Range: {}\r\n\r\n",
                         id_, BasicAuth(), many_ranges));
       },
       "HTTP/1.1 416", false},
  };

  // Taken after the upload in SetUp, so the cost of start-up and of a first request is already
  // included.
  const long rss_before = emulator_.RssKiB();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto start = Clock::now();
    Outcome out = row.probe();
    // rfind from position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(out.answer.rfind(row.status, 0), 0u) << out.answer.substr(0, 300);
    EXPECT_EQ(CountAnswers(out.answer), 1) << out.answer.substr(0, 600);
    EXPECT_THAT(out.answer, HasSubstr(R"({"error":{)"));
    // PeerClosed waits up to 15 seconds, so it is called only for rows that demand a close. "kept"
    // in the figure of another row means that no close was looked for.
    const bool closed = row.closes && out.raw->PeerClosed(std::chrono::seconds(15));
    if (row.closes) {
      EXPECT_TRUE(closed);
    }
    // The three characters at offset 9 are the status code: "431" in "HTTP/1.1 431".
    Figure(fmt::format("{}: {} after {} bytes sent, {:.3f} s, connection {}, emulator RSS {} KiB",
                       row.name, out.answer.substr(9, 3), out.sent, Seconds(Clock::now() - start),
                       closed ? "closed" : "kept", emulator_.RssKiB()));
    // Run after each row and not once at the end, so a probe that blocks the server is named in
    // the failure.
    ExpectServed(port(), row.name);
  }
  const long rss_after = emulator_.RssKiB();
  Figure(fmt::format("table: emulator RSS {} KiB before, {} KiB after", rss_before, rss_after));
  // Both figures are in KiB, so 64 MiB of growth is allowed. That is a quarter of one 256 MiB
  // probe: keeping such a body in memory would fail the test.
  EXPECT_LT(rss_after, rss_before + 64 * 1024);

  // The journal holds only what a user reads, and little of it.
  httplib::Client admin("127.0.0.1", port());
  // No credentials are set on this client; the admin paths are used without a key throughout these
  // tests.
  httplib::Result journal = admin.Get("/__admin/requests");
  ASSERT_TRUE(journal);
  Figure(fmt::format("journal after the table: {} bytes", journal->body.size()));
  EXPECT_LT(journal->body.size(), 2 * kMiB);
}

TEST_F(HostileInputTest, RangesFollowTheRules) {
  struct Row {
    const char* range;
    const char* status;
    std::string body;  // expected body; empty: not checked
  };
  // The content has 5000 bytes: "-5" means the last five, from offset 4995, and "4990-" the last
  // ten. A range from 5000 starts just past the end and gets 416.
  const Row rows[] = {
      {"bytes=0-9", "HTTP/1.1 206", content_.substr(0, 10)},
      {"bytes=-5", "HTTP/1.1 206", content_.substr(content_.size() - 5)},
      {"bytes=4990-", "HTTP/1.1 206", content_.substr(4990)},
      {"bytes=5000-5001", "HTTP/1.1 416", ""},
      // Not understood: ignored, the whole content comes.
      {"bytes=9-1", "HTTP/1.1 200", content_},
      {"pages=1", "HTTP/1.1 200", content_},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.range);
    RawConnection raw(port());
    raw.Send(fmt::format("GET /v1/files/{}/contents HTTP/1.1\r\nHost: x\r\n{}Range: {}\r\n\r\n",
                         id_, BasicAuth(), row.range));
    std::string answer = raw.ReadAnswer();
    EXPECT_EQ(answer.rfind(row.status, 0), 0u) << answer.substr(0, 300);
    if (!row.body.empty()) {
      // The headers end at the first blank line; searching from the front matters because the
      // content may hold blank lines itself.
      EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), row.body);
    }
    if (std::string(row.status) == "HTTP/1.1 416") {
      // A 416 tells the client the real size, so that it can ask again with a valid range.
      EXPECT_THAT(answer, HasSubstr("Content-Range: bytes */5000"));
    }
  }
  // Two ranges: a multipart/byteranges body with both slices.
  RawConnection raw(port());
  raw.Send(fmt::format(
      "GET /v1/files/{}/contents HTTP/1.1\r\nHost: x\r\n{}Range: bytes=0-1,10-11\r\n\r\n", id_,
      BasicAuth()));
  std::string answer = raw.ReadAnswer();
  EXPECT_THAT(answer, HasSubstr("Content-Type: multipart/byteranges; boundary="));
  // The blank line and the slice directly after Content-Range are part of the match, so this
  // header must be the last of its part and the data must follow at once.
  EXPECT_THAT(answer, HasSubstr("Content-Range: bytes 0-1/5000\r\n\r\n" + content_.substr(0, 2)));
  EXPECT_THAT(answer,
              HasSubstr("Content-Range: bytes 10-11/5000\r\n\r\n" + content_.substr(10, 2)));
}

// F5 and F6: connections that trickle their headers, or send nothing, hold no thread; a
// request's headers have a time limit as a whole.
TEST_F(HostileInputTest, SlowAndSilentConnectionsStarveNobody) {
  constexpr int kSilent = 2000, kTricklers = 64;
  // The vectors own the connections and keep them open until the test ends.
  std::vector<std::unique_ptr<RawConnection>> silent, tricklers;
  const long rss_before = emulator_.RssKiB();
  for (int i = 0; i < kSilent; ++i) silent.push_back(std::make_unique<RawConnection>(port()));
  for (int i = 0; i < kTricklers; ++i) tricklers.push_back(std::make_unique<RawConnection>(port()));
  // These 41 bytes take about 41 seconds at one a second, longer than the loop runs, so the
  // headers stay unfinished. A timeout for each read would start anew with every byte and not end
  // such a connection.
  const std::string request = "GET /v1/files HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  const auto start = Clock::now();
  // One byte a second on each trickling connection, until the server ends them.
  int open = kTricklers;
  // Stops as soon as a round finds no connection that takes a byte, or after 40 seconds if the
  // server does not end them.
  for (size_t second = 0; open > 0 && Clock::now() - start < std::chrono::seconds(40); ++second) {
    open = 0;
    for (auto& t : tricklers) {
      if (t->Send(std::string(1, second < request.size() ? request[second] : 'a'))) ++open;
    }
    // By the fourth round all connections have been opened and none has finished its headers, so
    // this is the state in which another client must still be served.
    if (second == 3) {
      ExpectServed(port(), "F5+F6 2,000 silent and 64 trickling connections");
      Figure(fmt::format("F5+F6: emulator RSS {} KiB before, {} KiB with the connections open",
                         rss_before, emulator_.RssKiB()));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  int closed = 0;
  // Asks for the close itself, because a send can still succeed just after the peer has closed and
  // so proves nothing about a single connection.
  for (auto& t : tricklers) closed += t->PeerClosed(std::chrono::seconds(1)) ? 1 : 0;
  Figure(fmt::format("F5: trickling connections closed by the server after {:.1f} s",
                     Seconds(Clock::now() - start)));
  EXPECT_EQ(closed, kTricklers) << "the headers' time limit did not end every trickling connection";
}

// F6 over TLS: connections that never send their handshake do not block HTTPS.
TEST(HostileTlsTest, SilentHandshakesBlockNobody) {
  TempDir dir;
  const fs::path cert = dir.path() / "cert.pem", key = dir.path() / "key.pem";
  // A fatal check: without the certificate the emulator could not start and the later failures
  // would mislead.
  ASSERT_EQ(
      std::system(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                              "-nodes -days 1 -subj /CN=127.0.0.1 -keyout {} -out {} 2>/dev/null",
                              key.string(), cert.string())
                      .c_str()),
      0);
  EmulatorProcess emulator(
      {"--key", kKey, "--tls-cert", cert.string(), "--tls-key", key.string(), "--quiet"});
  ASSERT_TRUE(emulator.started());
  std::vector<std::unique_ptr<RawConnection>> silent;
  // The TCP connections are made but no TLS bytes are sent, so the server is left waiting for 64
  // handshakes.
  for (int i = 0; i < 64; ++i) silent.push_back(std::make_unique<RawConnection>(emulator.port()));
  httplib::Client client(fmt::format("https://127.0.0.1:{}", emulator.port()));
  client.enable_server_certificate_verification(false);
  client.set_basic_auth(kKey, "");
  // If the silent handshakes did block the server, this limit turns the wait into an empty result,
  // which the assertion below reports.
  client.set_read_timeout(30, 0);
  auto start = Clock::now();
  httplib::Result res = client.Get("/v1/files");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  Figure(fmt::format("F6 TLS: HTTPS GET beside 64 silent handshakes answered in {:.3f} s",
                     Seconds(Clock::now() - start)));
}

// F7: SIGTERM ends the process within its two seconds whatever the connections do.
TEST_F(HostileInputTest, SigtermExitsPromptlyWhateverTheConnectionsDo) {
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(std::make_unique<RawConnection>(port()));
    held.back()->Send("GET /v1/files HTTP/1.1\r\nHost: x\r\nX-Slow: a");  // headers never end
  }
  // An idle keep-alive connection, and one stalled by a fault.
  httplib::Client keep("127.0.0.1", port());
  keep.set_basic_auth(kKey, "");
  keep.set_keep_alive(true);
  // One finished request leaves the connection open and idle, the state wanted at shutdown. It has
  // to run before the fault below is set, since that would stall the same path.
  ASSERT_EQ(keep.Get("/v1/files")->status, 200);
  httplib::Client admin("127.0.0.1", port());
  ASSERT_EQ(
      admin.Post("/__admin/faults", R"({"path":"/v1/files","action":"stall"})", "application/json")
          ->status,
      200);
  held.push_back(std::make_unique<RawConnection>(port()));
  // Unlike the 64 others, this request is complete and carries the key, so it reaches the fault.
  held.back()->Send(fmt::format("GET /v1/files HTTP/1.1\r\nHost: x\r\n{}\r\n", BasicAuth()));
  // Waits for a full header block, so that the stalled request is under way before the signal is
  // sent.
  held.back()->ReadUntil(
      [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });

  auto start = Clock::now();
  EXPECT_EQ(emulator_.StopWith(SIGTERM), 0);
  double took = Seconds(Clock::now() - start);
  Figure(fmt::format(
      "F7: exit {:.3f} s after SIGTERM with 64 trickling, 1 idle and 1 stalled connection", took));
  EXPECT_LT(took, 10.0);  // generous: the measured figure is the one that counts
}

// F9: the data directory holds only what the emulator made, and only that is ever deleted.
TEST(HostileDataDirTest, NeverTouchesFilesItDidNotCreate) {
  TempDir dir;
  // The emulator uses subdirectories of these names itself, so the foreign files lie just where
  // its own cleaning up would look.
  fs::create_directories(dir.path() / "tmp");
  fs::create_directories(dir.path() / "files");
  std::ofstream(dir.path() / "tmp" / "important.txt") << "keep me";
  std::ofstream(dir.path() / "files" / "photo.bin") << "keep me";
  {
    EmulatorProcess refused({"--key", kKey, "--data-dir", dir.path().string()});
    EXPECT_FALSE(refused.started());
    // The refusal is an exit with status 1 before serving, and the checks after this block show
    // that both files are still there.
    EXPECT_EQ(refused.Wait(), 1);
    EXPECT_THAT(refused.Stderr(), HasSubstr("did not create"));
  }
  EXPECT_TRUE(fs::exists(dir.path() / "tmp" / "important.txt"));
  EXPECT_TRUE(fs::exists(dir.path() / "files" / "photo.bin"));
  {
    // The root of the file system is a directory with foreign contents too and must be refused in
    // the same way.
    EmulatorProcess root({"--key", kKey, "--data-dir", "/"});
    EXPECT_FALSE(root.started());
    EXPECT_EQ(root.Wait(), 1);
  }

  // A first start killed between writing its marker and renaming it left the marker's
  // temporary file: the directory is still the emulator's to claim.
  TempDir cut;
  std::ofstream(cut.path() / ".tolvex-emulator.tmp") << "";
  {
    EmulatorProcess claimed({"--key", kKey, "--data-dir", cut.path().string(), "--quiet"});
    EXPECT_TRUE(claimed.started()) << claimed.Stderr();
  }
  // The finished marker is there and the temporary one is gone, so the interrupted claim was
  // completed and not just tolerated.
  EXPECT_TRUE(fs::exists(cut.path() / ".tolvex-emulator"));
  EXPECT_FALSE(fs::exists(cut.path() / ".tolvex-emulator.tmp"));

  // A directory the emulator made: a file put there later survives reset and restart.
  TempDir own;
  // The directory does not exist yet, so the emulator creates and claims it. The notes can be
  // written only after the start, when its subdirectories are there.
  const fs::path data = own.path() / "data";
  EmulatorProcess emulator({"--key", kKey, "--data-dir", data.string(), "--quiet"});
  ASSERT_TRUE(emulator.started());
  std::ofstream(data / "files" / "notes.txt") << "keep me";
  std::ofstream(data / "tmp" / "notes.txt") << "keep me";
  httplib::Client client("127.0.0.1", emulator.port());
  client.set_basic_auth(kKey, "");
  // Gives the reset a file to delete; otherwise a count of 0 after it would say nothing.
  ASSERT_EQ(client
                .Post("/v1/files",
                      MultipartBody(kBoundary, {{"purpose", {}, "dispute_evidence"},
                                                {"file", "a.pdf", MakePdf()}}),
                      std::string("multipart/form-data; boundary=") + kBoundary)
                ->status,
            200);
  ASSERT_EQ(client.Post("/__admin/reset")->status, 200);
  // The count covers stored uploads only: notes.txt still lies in the files directory while it is
  // 0.
  EXPECT_EQ(Json(client.Get("/__admin/health")->body)["files"], 0);
  EXPECT_EQ(emulator.StopWith(SIGTERM), 0);
  // A start may clean up leftovers of its own, so the foreign files are checked after it as well
  // as after the reset.
  EmulatorProcess restarted({"--key", kKey, "--data-dir", data.string(), "--quiet"});
  ASSERT_TRUE(restarted.started());
  EXPECT_TRUE(fs::exists(data / "files" / "notes.txt"));
  EXPECT_TRUE(fs::exists(data / "tmp" / "notes.txt"));
}

// M5: a storage failure is a 500 that names no server path.
TEST(HostileDataDirTest, StorageErrorsNameNoServerPath) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  EmulatorProcess emulator({"--key", kKey, "--data-dir", data.string(), "--quiet"});
  ASSERT_TRUE(emulator.started());
  // Done while the process runs, since a new start might create the directory again.
  fs::remove_all(data / "tmp");  // every upload now fails to store
  httplib::Client client("127.0.0.1", emulator.port());
  client.set_basic_auth(kKey, "");
  httplib::Result res = client.Post(
      "/v1/files",
      MultipartBody(kBoundary, {{"purpose", {}, "dispute_evidence"}, {"file", "a.pdf", MakePdf()}}),
      std::string("multipart/form-data; boundary=") + kBoundary);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_THAT(res->body, Not(HasSubstr(dir.path().string())));
  // Stronger than the check above: no slash at all means no relative path and no other server path
  // either.
  EXPECT_THAT(res->body, Not(HasSubstr("/")));
  Figure(fmt::format("M5: 500 body {}", res->body));
}

// M8: records point where clients reach the emulator; fault headers cannot break framing.
TEST(HostileAddressTest, RecordUrlsAndFaultHeaders) {
  struct Row {
    std::vector<std::string> args;
    const char* host;  // the Host header sent
    const char* url_prefix;
  };
  // In the first row the record's url is built from the Host header the client sent, port
  // included. In the second, --public-url wins over the Host header, and its trailing slash must
  // not be doubled in the result.
  const Row rows[] = {
      {{"--host", "0.0.0.0"}, "emulator.test:8443", "http://emulator.test:8443/v1/files/file_"},
      {{"--public-url", "https://files.example.test/"},
       "127.0.0.1",
       "https://files.example.test/v1/files/file_"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url_prefix);
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--key", kKey, "--quiet"});
    EmulatorProcess emulator(args);
    ASSERT_TRUE(emulator.started());
    httplib::Client client("127.0.0.1", emulator.port());
    client.set_basic_auth(kKey, "");
    // The client would otherwise send its own address and port as Host.
    client.set_default_headers({{"Host", row.host}});
    httplib::Result res = client.Post("/v1/files",
                                      MultipartBody(kBoundary, {{"purpose", {}, "dispute_evidence"},
                                                                {"file", "a.pdf", MakePdf()}}),
                                      std::string("multipart/form-data; boundary=") + kBoundary);
    ASSERT_TRUE(res);
    // The prefix ends in "file_", so the path up to the start of the id is checked too.
    EXPECT_EQ(Json(res->body)["url"].get<std::string>().rfind(row.url_prefix, 0), 0u) << res->body;
  }

  EmulatorProcess emulator({"--key", kKey, "--quiet"});
  ASSERT_TRUE(emulator.started());
  httplib::Client admin("127.0.0.1", emulator.port());
  // The first value holds JSON escapes that the server decodes to a real CR and LF, which would
  // start a second header line. The second would contradict the length of the body really sent.
  // The third has a space in the name, which a header name must not contain.
  for (const char* fault :
       {R"({"path":"*","action":"status","status":500,"headers":{"X-A":"1\r\nX-B: 2"}})",
        R"({"path":"*","action":"status","status":500,"headers":{"Content-Length":"5"}})",
        R"({"path":"*","action":"status","status":500,"headers":{"Bad Name":"x"}})"}) {
    SCOPED_TRACE(fault);
    httplib::Result res = admin.Post("/__admin/faults", fault, "application/json");
    ASSERT_TRUE(res);
    // The fault is refused when it is set up, so no later answer is sent with such a header; the
    // error names the member to correct.
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(Json(res->body)["error"]["param"], "headers");
  }
}

}  // namespace
}  // namespace tolvex::emulator::testing
