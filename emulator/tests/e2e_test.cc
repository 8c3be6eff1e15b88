// The emulator binary as scripts and other clients use it: its start-up lines, independent
// HTTP clients (curl, Python requests), durable storage across restarts, graceful shutdown,
// TLS and its log.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <random>
#include <sstream>

#include "emulator/tests/support.h"

namespace tolvex::emulator::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr char kBoundary[] = "e2eboundary";

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so a command started next can read all of it.
void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Runs a shell command and returns its standard output; fails the test on a non-zero exit.
std::string RunCommand(const std::string& command) {
  // Only standard output goes through the pipe; what the command writes to standard error stays
  // out of the returned string.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return "";
  }
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof(buf), pipe)) out.append(buf, n);
  // pclose waits for the command to end and returns its wait status, which is 0 only for a normal
  // exit with code 0. A failure is recorded without stopping, so the caller still gets the output.
  int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return out;
}

// The key travels as the basic-auth user name with an empty password. The port is read once, here,
// so a restarted emulator needs a new client.
std::unique_ptr<httplib::Client> ClientFor(const EmulatorProcess& emulator) {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", emulator.port());
  client->set_basic_auth(kKey, "");
  return client;
}

// The result is empty when no answer arrived, so test it before reading the status if the
// connection may fail.
httplib::Result Upload(httplib::Client& client, const std::string& filename,
                       const std::string& content) {
  return client.Post(
      "/v1/files",
      MultipartBody(kBoundary, {{"purpose", {}, "dispute_evidence"}, {"file", filename, content}}),
      std::string("multipart/form-data; boundary=") + kBoundary);
}

// The record without the members that differ between two uploads of the same document.
nlohmann::json Comparable(nlohmann::json record) {
  // The url holds the id and the port, so it goes along with them. The record is taken by value,
  // and the caller's copy keeps all its members.
  for (const char* member : {"id", "created", "url"}) record.erase(member);
  return record;
}

TEST(EmulatorProcessTest, StartUpLinesTellTheAddressAndTheKeyPolicy) {
  EmulatorProcess open({});
  ASSERT_TRUE(open.started());
  // MatchesRegex must match the whole line, so trailing text after the port would fail here as
  // well.
  EXPECT_THAT(open.stdout_lines()[0], MatchesRegex("listening on http://127\\.0\\.0\\.1:[0-9]+"));
  // A fatal check, because the next line indexes the second element.
  ASSERT_EQ(open.stdout_lines().size(), 2u);
  EXPECT_THAT(open.stdout_lines()[1], HasSubstr("any non-empty API key is accepted"));
  httplib::Client client("127.0.0.1", open.port());
  client.set_basic_auth("whatever_key", "");
  EXPECT_EQ(client.Get("/v1/files")->status, 200);

  // With --key the policy line disappears, leaving the address line alone, and that line must not
  // show the key.
  EmulatorProcess keyed({"--key", kKey});
  ASSERT_TRUE(keyed.started());
  EXPECT_EQ(keyed.stdout_lines().size(), 1u);
  EXPECT_THAT(keyed.stdout_lines()[0], Not(HasSubstr(kKey)));
  EXPECT_EQ(open.StopWith(SIGINT), 0);
  EXPECT_EQ(keyed.StopWith(SIGTERM), 0);
}

TEST(EmulatorProcessTest, BadCommandLinesExitWithStatusTwoWithoutEchoingValues) {
  // The misspelled option carries a value that looks like a secret: the message has to name the
  // option yet drop whatever follows the equals sign.
  EmulatorProcess bad({"--port", "0", "--kye=sk_live_do_not_print_me"});
  EXPECT_FALSE(bad.started());
  // No real signal has the number 0, so 2 is the status the process ended with by itself.
  EXPECT_EQ(bad.StopWith(0), 2);
  EXPECT_THAT(bad.Stderr(), HasSubstr("unknown option --kye"));
  EXPECT_THAT(bad.Stderr(), Not(HasSubstr("do_not_print_me")));
}

TEST(EmulatorProcessTest, CurlAndPythonRequestsGetConsistentRecords) {
  EmulatorProcess emulator({"--key", kKey});
  ASSERT_TRUE(emulator.started());
  TempDir dir;
  const fs::path pdf = dir.path() / "test_data.pdf";
  WriteFile(pdf, MakePdf(734));
  const std::string base = "http://127.0.0.1:" + std::to_string(emulator.port());

  // With --fail-with-body curl exits non-zero on an HTTP error but still prints the answer, so
  // RunCommand fails the test and shows the error body. The colon after the key gives an empty
  // password, without which curl would prompt for one.
  nlohmann::json by_curl = Json(RunCommand(fmt::format(
      "curl -sS --fail-with-body -u {}: -F purpose=dispute_evidence -F file=@{} {}/v1/files", kKey,
      pdf.string(), base)));
  // The size counts the document's own bytes, the 734 asked of MakePdf, and not the multipart body
  // around them. The file name further down is the last part of the path given to curl.
  EXPECT_EQ(by_curl["size"], 734);
  EXPECT_EQ(by_curl["purpose"], "dispute_evidence");
  EXPECT_EQ(by_curl["mimetype"], "application/pdf");
  EXPECT_EQ(by_curl["filename"], "test_data.pdf");
  nlohmann::json fetched_by_curl =
      Json(RunCommand(fmt::format("curl -sS --fail-with-body -u {}: {}/v1/files/{}", kKey, base,
                                  by_curl["id"].get<std::string>())));
  EXPECT_EQ(fetched_by_curl, by_curl);

  // Debian's interpreter, which scripts/bootstrap gives requests.
  std::string python =
      RunCommand(fmt::format("TOLVEX_EMULATOR_TEST_KEY={} /usr/bin/python3 "
                             "{}/upload_with_requests.py {} {}",
                             kKey, TOLVEX_EMULATOR_TEST_DIR, base, pdf.string()));
  // The script prints one JSON object per line, first for the upload and then for the fetch, each
  // with the HTTP status and the decoded body.
  std::istringstream lines(python);
  std::string created_line, fetched_line;
  std::getline(lines, created_line);
  std::getline(lines, fetched_line);
  nlohmann::json created = Json(created_line), fetched = Json(fetched_line);
  EXPECT_EQ(created["status"], 200);
  EXPECT_EQ(fetched["status"], 200);
  EXPECT_EQ(fetched["body"], created["body"]);
  // Equal bytes are not merged: the second upload gets an id of its own, which is why Comparable
  // drops that member below.
  EXPECT_NE(created["body"]["id"], by_curl["id"]);
  // Two independent multipart writers, one record.
  EXPECT_EQ(Comparable(created["body"]), Comparable(by_curl));

  // Both uploads are listed, newest first.
  nlohmann::json list = Json(RunCommand(fmt::format("curl -sS -u {}: {}/v1/files", kKey, base)));
  ASSERT_EQ(list["data"].size(), 2u);
  EXPECT_EQ(list["data"][0]["id"], created["body"]["id"]);
  EXPECT_EQ(emulator.StopWith(SIGTERM), 0);
}

TEST(EmulatorProcessTest, RepositoryTestDocumentIsSniffedAsPdf) {
  // The path is relative, so whether this test runs or is skipped depends on the directory it is
  // started from.
  if (!fs::exists("test_data.pdf")) GTEST_SKIP() << "no test_data.pdf in the working directory";
  std::ifstream in("test_data.pdf", std::ios::binary);
  std::stringstream pdf;
  pdf << in.rdbuf();
  EmulatorProcess emulator({"--key", kKey});
  ASSERT_TRUE(emulator.started());
  // The client that ClientFor returns is a temporary; it lives until the end of this full
  // expression, long enough for the upload and the parsing.
  nlohmann::json record = Json(Upload(*ClientFor(emulator), "test_data.pdf", pdf.str())->body);
  // Compared with the bytes just read and not a fixed number, so the document can be replaced
  // without touching the test.
  EXPECT_EQ(record["size"], pdf.str().size());
  EXPECT_EQ(record["mimetype"], "application/pdf");
}

TEST(EmulatorProcessTest, DataDirKeepsEveryAcknowledgedUploadAcrossRestarts) {
  TempDir dir;
  // A fixed seed gives the same bytes on each run, so a failure can be reproduced.
  std::mt19937 random(7);
  // The last entry is a single NUL byte. It needs the count constructor, as a string built from
  // the literal "\0" would be empty.
  std::vector<std::string> contents = {MakePdf(734), "plain text\n", std::string(1, '\0')};
  // 300 * 1024 + 17 is 307217 bytes, which is not a whole number of KiB, so the content ends in a
  // partial block.
  std::string binary(300 * 1024 + 17, '\0');
  for (char& c : binary) c = static_cast<char>(random());
  contents.push_back(binary);

  std::vector<nlohmann::json> records;
  {
    // The inner scope ends this process before the loop below starts another on the same folder.
    EmulatorProcess emulator({"--key", kKey, "--data-dir", dir.path().string()});
    ASSERT_TRUE(emulator.started());
    auto client = ClientFor(emulator);
    for (size_t i = 0; i < contents.size(); ++i) {
      httplib::Result res = Upload(*client, fmt::format("file{}.bin", i), contents[i]);
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 200) << res->body;
      records.push_back(Json(res->body));
    }
    EXPECT_EQ(emulator.StopWith(SIGTERM), 0);
  }
  // The second round shows that loading the folder, and stopping again, left it as complete as the
  // first round found it.
  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE(fmt::format("restart {}", restart));
    EmulatorProcess emulator({"--key", kKey, "--data-dir", dir.path().string()});
    ASSERT_TRUE(emulator.started());
    auto client = ClientFor(emulator);
    // The explicit limit keeps all four uploads on one page, whatever the default page size is.
    nlohmann::json list = Json(client->Get("/v1/files?limit=100")->body);
    ASSERT_EQ(list["data"].size(), records.size());
    // Records are in upload order and the list is reversed: with four of them, i = 0 is expected
    // at list index 3 and i = 3 at index 0.
    for (size_t i = 0; i < records.size(); ++i) {
      const std::string id = records[i]["id"];
      // Newest first, as before the restart.
      EXPECT_EQ(list["data"][records.size() - 1 - i]["id"], id);
      nlohmann::json record = Json(client->Get("/v1/files/" + id)->body);
      // The url follows the emulator's new port; everything else is as acknowledged.
      EXPECT_EQ(record["url"],
                fmt::format("http://127.0.0.1:{}/v1/files/{}/contents", emulator.port(), id));
      record.erase("url");
      // A copy is stripped, so that records[i] is still whole for the second restart.
      nlohmann::json before = records[i];
      before.erase("url");
      EXPECT_EQ(record, before);
      // Both sides are std::string, so the comparison covers the length and any NUL bytes inside
      // the content.
      EXPECT_EQ(client->Get("/v1/files/" + id + "/contents")->body, contents[i]);
    }
    EXPECT_EQ(emulator.StopWith(SIGTERM), 0);
  }
}

TEST(EmulatorProcessTest, SigtermLetsAnInFlightUploadFinishAndKeepsIt) {
  TempDir dir;
  // The body is built before the request, because its size goes into Content-Length and it is
  // later sent in two halves.
  const std::string body = MultipartBody(
      kBoundary, {{"purpose", {}, "dispute_evidence"}, {"file", "late.pdf", MakePdf(2000)}});
  std::string id;
  {
    // Without --key any non-empty API key is accepted, so the raw request below and ClientFor's
    // kKey after the restart can differ.
    EmulatorProcess emulator({"--data-dir", dir.path().string()});
    ASSERT_TRUE(emulator.started());
    RawConnection raw(emulator.port());
    raw.Send(fmt::format(
        "POST /v1/files HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic c2tfaW5mbGlnaHQ6\r\n"
        "Content-Type: multipart/form-data; boundary={}\r\nContent-Length: {}\r\n"
        "Expect: 100-continue\r\n\r\n",
        kBoundary, body.size()));
    // The go-ahead proves a worker holds the request before the signal arrives.
    ASSERT_THAT(
        raw.ReadUntil([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }),
        HasSubstr("100 Continue"));
    // Half of the announced length keeps the request unfinished, so the signal is sure to find it
    // in flight.
    raw.Send(body.substr(0, body.size() / 2));
    emulator.Signal(SIGTERM);
    // Once new connections are refused, the server is shutting down.
    ASSERT_TRUE(WaitFor([&] { return !RawConnection(emulator.port()).connected(); }));
    // The rest goes out only after the listener has closed, so a 200 proves that the shutdown
    // waited for this request.
    raw.Send(body.substr(body.size() / 2));
    std::string answer = raw.ReadUntil(
        [](const std::string& s) { return s.find(R"("mimetype")") != std::string::npos; });
    EXPECT_EQ(emulator.Wait(), 0);
    // Fatal, since the next statement parses whatever follows the last blank line as JSON, and
    // only a complete answer has a record there.
    ASSERT_THAT(answer, HasSubstr("HTTP/1.1 200"));
    // The answer follows the interim "100 Continue".
    id = Json(answer.substr(answer.rfind("\r\n\r\n") + 4))["id"];
  }
  EmulatorProcess restarted({"--data-dir", dir.path().string()});
  ASSERT_TRUE(restarted.started());
  EXPECT_EQ(Json(ClientFor(restarted)->Get("/v1/files/" + id)->body)["size"], 2000);
}

TEST(EmulatorProcessTest, ServesHttpsWithTheGivenCertificate) {
  TempDir dir;
  const fs::path cert = dir.path() / "cert.pem", key = dir.path() / "key.pem";
  // Makes a self-signed certificate valid for one day; -nodes leaves the key unencrypted, so the
  // emulator can load it without a passphrase.
  RunCommand(fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=127.0.0.1 -keyout {} -out {} 2>/dev/null",
      key.string(), cert.string()));
  EmulatorProcess emulator({"--key", kKey, "--tls-cert", cert.string(), "--tls-key", key.string()});
  ASSERT_TRUE(emulator.started());
  EXPECT_THAT(emulator.stdout_lines()[0],
              MatchesRegex("listening on https://127\\.0\\.0\\.1:[0-9]+"));
  httplib::Client client(fmt::format("https://127.0.0.1:{}", emulator.port()));
  // No authority vouches for a self-signed certificate, so verification would fail the handshake
  // before any request was sent.
  client.enable_server_certificate_verification(false);
  client.set_basic_auth(kKey, "");
  nlohmann::json record = Json(Upload(client, "a.pdf", MakePdf())->body);
  EXPECT_EQ(record["mimetype"], "application/pdf");
  EXPECT_THAT(record["url"].get<std::string>(), HasSubstr("https://127.0.0.1:"));
  EXPECT_EQ(Json(client.Get("/v1/files/" + record["id"].get<std::string>())->body), record);

  // Refused while the client still sends (a wrong key, a body over 1 MiB): the answer
  // arrives over TLS as it does over plain TCP, never destroyed by the reset of a connection
  // closed under the unread body before the client read it.
  httplib::Client stranger(fmt::format("https://127.0.0.1:{}", emulator.port()));
  stranger.enable_server_certificate_verification(false);
  stranger.set_basic_auth("sk_test_not_accepted_tls_4321", "");
  // 3 << 20 is 3145728 bytes, three times the 1 MiB mentioned above, so much of the body is still
  // unsent or unread when the refusal is decided.
  const std::string big(3 << 20, 'x');
  // Whether a reset overtakes the answer is a matter of timing, so a single success would prove
  // little.
  for (int i = 0; i < 5; ++i) {
    httplib::Result refused = Upload(stranger, "big.bin", big);
    ASSERT_TRUE(refused) << httplib::to_string(refused.error());
    EXPECT_EQ(refused->status, 401);
  }

  // The key file exists and only the certificate is absent. This start-up failure exits with 1,
  // unlike a bad command line, which exits with 2.
  EmulatorProcess missing(
      {"--tls-cert", (dir.path() / "none.pem").string(), "--tls-key", key.string()});
  EXPECT_FALSE(missing.started());
  EXPECT_EQ(missing.StopWith(0), 1);
}

TEST(EmulatorProcessTest, LogsOneLinePerRequestAndNeverTheKey) {
  const std::string other_key = "sk_test_not_accepted_5678";
  EmulatorProcess emulator({"--key", kKey});
  ASSERT_TRUE(emulator.started());
  auto client = ClientFor(emulator);
  ASSERT_EQ(Upload(*client, "a.pdf", MakePdf())->status, 200);
  httplib::Client stranger("127.0.0.1", emulator.port());
  stranger.set_basic_auth(other_key.c_str(), "");
  httplib::Result refused = stranger.Get("/v1/files");
  ASSERT_EQ(refused->status, 401);
  // The process must have ended before its log is read: a line is written after its answer, so an
  // earlier read could miss the last one.
  ASSERT_EQ(emulator.StopWith(SIGTERM), 0);

  std::string log = emulator.Stderr();
  EXPECT_THAT(log, Not(HasSubstr(kKey)));
  EXPECT_THAT(log, Not(HasSubstr(other_key)));
  std::istringstream lines(log);
  std::vector<std::string> request_lines;
  // Each line is kept, even an empty one, so the matcher below also fails on any extra output.
  for (std::string line; std::getline(lines, line);) request_lines.push_back(line);
  // A line is written once its answer is sent, so lines of back-to-back requests may swap.
  EXPECT_THAT(request_lines, ::testing::UnorderedElementsAre(
                                 MatchesRegex("POST /v1/files 200 [0-9.]+ms req_[0-9A-Za-z]+"),
                                 MatchesRegex("GET /v1/files 401 [0-9.]+ms req_[0-9A-Za-z]+")))
      << log;
  // Ties the log to the client's side: the id in the refusal's header can be looked up in the log.
  EXPECT_THAT(log, HasSubstr(refused->get_header_value("Request-Id")));
}

}  // namespace
}  // namespace tolvex::emulator::testing
