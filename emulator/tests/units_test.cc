// Pure pieces of the emulator: credentials, key masking, peers, the command line, fault
// descriptions, the multipart reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "emulator/auth.h"
#include "emulator/faults.h"
#include "emulator/multipart.h"
#include "emulator/options.h"
#include "testing_util/scoped_env.h"

namespace tolvex::emulator {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each row runs through ParseBasicAuthorization. A refusal shows as an empty optional, which keeps
// it apart from credentials that decode to an empty user and an empty password, a case the table
// accepts.
TEST(BasicAuthorizationTest, DecodesOnlyWellFormedBasicCredentials) {
  // `user` and `password` count only where `ok` is true; in the refused rows they are fillers that
  // the loop never compares.
  struct Row {
    const char* header;
    bool ok;
    const char* user;
    const char* password;
  };
  const Row rows[] = {
      {"Basic c2tfdGVzdF9hYmM6", true, "sk_test_abc", ""},
      {"basic c2tfdGVzdF9hYmM6", true, "sk_test_abc", ""},        // scheme is case-insensitive
      {"  Basic   c2tfdGVzdF9hYmM6  ", true, "sk_test_abc", ""},  // surrounding blanks
      {"Basic dXNlcjpwYXNzOndvcmQ=", true, "user", "pass:word"},  // first colon splits
      {"Basic Og==", true, "", ""},                               // ":" alone: empty key
      {"Basic c2tfdGVzdF9hYmM", false, "", ""},                   // length not a multiple of 4
      {"Basic bm9jb2xvbg==", false, "", ""},                      // "nocolon"
      {"Basic !!!!", false, "", ""},
      {"Basic ab=c", false, "", ""},  // padding in the middle
      {"Bearer c2tfdGVzdF9hYmM6", false, "", ""},
      {"Basic", false, "", ""},
      {"Basicc2tfdGVzdF9hYmM6", false, "", ""},  // no blank after the scheme
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.header);
    std::optional<BasicCredentials> c = ParseBasicAuthorization(row.header);
    // This has to be an ASSERT: the lines below dereference `c`, which must not happen when a row
    // expected to decode gave nothing.
    ASSERT_EQ(c.has_value(), row.ok);
    if (!row.ok) continue;
    EXPECT_EQ(c->user, row.user);
    EXPECT_EQ(c->password, row.password);
  }
}

// The mask is eight asterisks, followed by the last four characters when the key is long enough.
// The rows put 11 characters on the hidden side and 22 on the side that shows a tail, so a change
// of the threshold between those two lengths would pass here.
TEST(MaskKeyTest, ShowsAtMostTheLastFourCharactersOfLongKeys) {
  EXPECT_EQ(MaskKey("sk_test_0123456789abcd"), "********abcd");
  // Short keys would be mostly revealed by their tail, so nothing of them is shown.
  EXPECT_EQ(MaskKey("abcd"), "********");
  // Eleven characters still count as short: a tail of four would give away more than a third of
  // the key.
  EXPECT_EQ(MaskKey("sk_12345678"), "********");
  EXPECT_EQ(MaskKey(""), "********");
  // The mask has the same length whatever the key's length.
  EXPECT_EQ(MaskKey(std::string(200, 'k') + "wxyz"), "********wxyz");
}

TEST(LoopbackTest, AcceptsOnlyLoopbackPeers) {
  struct Row {
    const char* address;
    bool loopback;
  };
  const Row rows[] = {
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},  // IPv4 loopback seen by an IPv6 socket
      {"10.0.0.1", false},
      {"128.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::", false},
      {"", false},
      {"localhost", false},  // names are not resolved
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    EXPECT_EQ(IsLoopbackAddress(row.address), row.loopback);
  }
}

TEST(RandomAlphanumericTest, GivesDistinctAlphanumericStrings) {
  std::string a = RandomAlphanumeric(24), b = RandomAlphanumeric(24);
  // MatchesRegex has to match the whole string, so this checks the length of exactly 24 as well as
  // the alphabet.
  EXPECT_THAT(a, ::testing::MatchesRegex("[0-9A-Za-z]{24}"));
  // With 62 possible characters in each of 24 places, two equal strings would in practice mean
  // that the generator repeats itself, not that chance struck.
  EXPECT_NE(a, b);
}

// Parses `args` with exactly the TOLVEX_EMULATOR_* variables of `env` set; the process's own
// are set aside meanwhile.
Result<CommandLine> Parse(std::vector<std::string> args,
                          const std::map<std::string, std::string>& env = {}) {
  // The names are gathered before any variable is changed, because unsetting one while walking
  // `environ` could move the entries under the loop. They are held as strings of their own, since
  // views into the environment might not outlive the change.
  std::vector<std::string> own;
  // `environ` has no length; a null pointer ends it.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text = *entry;
    // rfind with position 0 can match only at the start, so it is a prefix test. An entry reads
    // NAME=value, and the cut at the first '=' leaves just the name.
    if (text.rfind("TOLVEX_EMULATOR_", 0) == 0) own.emplace_back(text.substr(0, text.find('=')));
  }
  // These guards must live until the parse is done. They are locals, so they are destroyed after
  // the return value has been built, and the variables of `env` are in place for the whole of
  // ParseCommandLine.
  std::vector<std::unique_ptr<tolvex::testing_util::ScopedEnv>> scoped;
  for (const std::string& name : own) {
    scoped.push_back(std::make_unique<tolvex::testing_util::ScopedEnv>(name.c_str(), nullptr));
  }
  // Setting comes after clearing, so that a name which is both in the process's environment and in
  // `env` ends up with the value the test asked for instead of being unset.
  for (const auto& [name, value] : env) {
    scoped.push_back(
        std::make_unique<tolvex::testing_util::ScopedEnv>(name.c_str(), value.c_str()));
  }
  // The parser gets its arguments in the shape of argv, with the program's name first; without
  // this entry the first real option would stand in that place.
  args.insert(args.begin(), "tolvex-emulator");
  return ParseCommandLine(args);
}

// Values are given both as a separate argument and after '=', so both spellings are covered.
// Repeated options differ: --key and --purpose collect their values in order, while a repeated
// --threads keeps one.
TEST(CommandLineTest, ReadsEveryOption) {
  Result<CommandLine> cl = Parse({"--host",
                                  "::1",
                                  "--port=0",
                                  "--key",
                                  "k1",
                                  "--key=k2",
                                  "--max-upload-bytes",
                                  "10",
                                  "--data-dir",
                                  "/tmp/d",
                                  "--purpose",
                                  "a",
                                  "--purpose",
                                  "b",
                                  "--tls-cert",
                                  "c.pem",
                                  "--tls-key",
                                  "k.pem",
                                  "--threads",
                                  "2",
                                  "--threads",  // the last of a repeated option counts
                                  "3",
                                  "--journal-limit",
                                  "0",
                                  "--rate-limit",
                                  "50",
                                  "--rate-limit-retry-after",
                                  "--quiet"});
  ASSERT_TRUE(cl.ok()) << cl.error();
  // A reference into `cl`, not a copy, so it is good for as long as `cl` holds this result.
  const ServerOptions& o = cl.value().options;
  EXPECT_EQ(o.host, "::1");
  EXPECT_EQ(o.port, 0);
  EXPECT_EQ(o.keys, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(o.max_upload_bytes, 10u);
  EXPECT_EQ(o.data_dir, std::filesystem::path("/tmp/d"));
  EXPECT_EQ(o.purposes, (std::vector<std::string>{"a", "b"}));  // replaces the defaults
  EXPECT_EQ(o.tls_cert, "c.pem");
  EXPECT_EQ(o.tls_key, "k.pem");
  EXPECT_EQ(o.threads, 3);
  // Zero is a legal journal limit, unlike a zero --max-upload-bytes, which the table of bad
  // arguments expects to be refused.
  EXPECT_EQ(o.journal_limit, 0u);
  EXPECT_EQ(o.rate_limit, 50);
  EXPECT_TRUE(o.rate_limit_retry_after);
  // --quiet is stored the other way round: giving the flag turns `log_requests` off.
  EXPECT_FALSE(o.log_requests);
}

TEST(CommandLineTest, DefaultsMatchTheDocumentedOnes) {
  // Parse hides the TOLVEX_EMULATOR_* variables of whoever runs the test, so what comes back are
  // the built-in defaults and not a developer's settings.
  Result<CommandLine> cl = Parse({});
  ASSERT_TRUE(cl.ok());
  const ServerOptions& o = cl.value().options;
  EXPECT_EQ(o.host, "127.0.0.1");
  EXPECT_EQ(o.port, 12111);
  EXPECT_TRUE(o.keys.empty());
  // 32 shifted left by 20 bits is 33,554,432 bytes, or 32 MiB.
  EXPECT_EQ(o.max_upload_bytes, 32u << 20);
  EXPECT_FALSE(o.data_dir.has_value());
  EXPECT_EQ(o.purposes, (std::vector<std::string>{"dispute_evidence", "identity_document"}));
  EXPECT_EQ(o.threads, 4);
  EXPECT_FALSE(o.log_json);
  EXPECT_TRUE(o.public_url.empty());
  EXPECT_EQ(o.rate_limit, 0);  // off
  EXPECT_FALSE(o.rate_limit_retry_after);
}

TEST(CommandLineTest, EnvironmentSetsEveryOptionAndTheCommandLineWins) {
  const std::filesystem::path key_file =
      std::filesystem::path(::testing::TempDir()) / "emulator-units-keys";
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file before Parse reads it. The text holds a comment, an empty line and a key with
  // blanks around it, and just the two bare keys may come out.
  std::ofstream(key_file) << "# keys\n\nsk_from_file_1\n  sk_from_file_2  \n";
  // Port and purpose are given in both places, so these two show which side wins; the other
  // settings come from the environment alone.
  Result<CommandLine> cl = Parse({"--port", "7", "--purpose", "cli"},
                                 {{"TOLVEX_EMULATOR_PORT", "9"},
                                  {"TOLVEX_EMULATOR_HOST", "::1"},
                                  {"TOLVEX_EMULATOR_KEY_FILE", key_file.string()},
                                  {"TOLVEX_EMULATOR_PURPOSE", "a, b"},
                                  {"TOLVEX_EMULATOR_DATA_DIR", "/tmp/d"},
                                  {"TOLVEX_EMULATOR_QUIET", "1"},
                                  {"TOLVEX_EMULATOR_LOG_FORMAT", "json"},
                                  {"TOLVEX_EMULATOR_PUBLIC_URL", "https://x.test:8/"},
                                  {"TOLVEX_EMULATOR_SEED", "/tmp/seed"},
                                  {"TOLVEX_EMULATOR_RATE_LIMIT", "20"},
                                  {"TOLVEX_EMULATOR_RATE_LIMIT_RETRY_AFTER", "1"}});
  // The keys were read during the parse, so the file can go now. Removing it ahead of the ASSERT
  // means a failed parse does not leave it behind.
  std::filesystem::remove(key_file);
  ASSERT_TRUE(cl.ok()) << cl.error();
  // `o` points into `cl`, and `cl` is assigned again near the end of this test. Checks that go
  // through `o` have to stay above that assignment.
  const ServerOptions& o = cl.value().options;
  EXPECT_EQ(o.port, 7);  // the command line wins
  EXPECT_EQ(o.host, "::1");
  EXPECT_EQ(o.keys, (std::vector<std::string>{"sk_from_file_1", "sk_from_file_2"}));
  // One purpose on the command line replaces the whole list from the environment: the result is
  // "cli" alone, not "a", "b" and "cli".
  EXPECT_EQ(o.purposes, (std::vector<std::string>{"cli"}));
  // The keys of the command line replace the environment's, whichever option
  // gave them; within one of the two, they add up.
  std::ofstream(key_file) << "sk_from_file\n";
  // `keys` is the exact list expected from `args` and `env` together.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {{"--key", "sk_cli"}, {{"TOLVEX_EMULATOR_KEY_FILE", key_file.string()}}, {"sk_cli"}},
      {{"--key-file", key_file.string()}, {{"TOLVEX_EMULATOR_KEY", "sk_env"}}, {"sk_from_file"}},
      {{},
       {{"TOLVEX_EMULATOR_KEY", "sk_env"}, {"TOLVEX_EMULATOR_KEY_FILE", key_file.string()}},
       {"sk_env", "sk_from_file"}},
      {{"--key", "sk_cli", "--key-file", key_file.string()},
       {{"TOLVEX_EMULATOR_KEY", "sk_env"}},
       {"sk_cli", "sk_from_file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The result goes into a variable of its own, because assigning it to `cl` would pull the
    // options out from under `o`, which is still used after the loop.
    Result<CommandLine> keys = Parse(c.args, c.env);
    ASSERT_TRUE(keys.ok()) << keys.error();
    // Vectors compare element by element, so the order counts too: keys given directly come before
    // those read from the file.
    EXPECT_EQ(keys.value().options.keys, c.keys);
  }
  std::filesystem::remove(key_file);
  EXPECT_EQ(o.data_dir, std::filesystem::path("/tmp/d"));
  EXPECT_FALSE(o.log_requests);
  EXPECT_TRUE(o.log_json);
  // The slash at the end of the given URL is dropped.
  EXPECT_EQ(o.public_url, "https://x.test:8");
  EXPECT_EQ(o.seed_dir, std::filesystem::path("/tmp/seed"));
  EXPECT_EQ(o.rate_limit, 20);
  EXPECT_TRUE(o.rate_limit_retry_after);

  // Keys from the environment are a list; a --key on the command line replaces them.
  cl = Parse({}, {{"TOLVEX_EMULATOR_KEY", "k1,k2"}});
  ASSERT_TRUE(cl.ok());
  EXPECT_EQ(cl.value().options.keys, (std::vector<std::string>{"k1", "k2"}));
  cl = Parse({"--key", "k3"}, {{"TOLVEX_EMULATOR_KEY", "k1,k2"}});
  ASSERT_TRUE(cl.ok());
  EXPECT_EQ(cl.value().options.keys, (std::vector<std::string>{"k3"}));
  EXPECT_TRUE(Parse({"--version"}).value().version);
}

// Each row must fail with a message that contains `message`. A fragment is enough for most rows,
// so the rest of the wording may change without breaking the test.
TEST(CommandLineTest, RefusesBadArgumentsWithoutEchoingValues) {
  // `env` has a default, so a row that leaves it out is parsed with no TOLVEX_EMULATOR_* variable
  // set.
  struct Row {
    std::vector<std::string> args;
    const char* message;
    std::map<std::string, std::string> env = {};
  };
  // 65536 is one past the highest TCP port, so it tests the range, whereas "12x" tests that digits
  // followed by other text are not read as 12.
  const Row rows[] = {
      {{"--port", "65536"}, "--port"},
      {{"--port", "12x"}, "--port"},
      {{"--port"}, "--port: 1 required PORT missing"},  // CLI11's wording
      {{"--max-upload-bytes", "0"}, "--max-upload-bytes"},
      {{"--key", ""}, "--key"},
      {{"--tls-cert", "c.pem"}, "go together"},
      {{"--quiet=yes"}, "quiet was given a disallowed flag override"},  // CLI11's wording
      {{"--key-file", "/nonexistent/sk_live_secretvalue"}, "--key-file"},
      {{"--log-format", "xml"}, "--log-format"},
      {{"--rate-limit", "-1"}, "--rate-limit"},
      {{"--rate-limit", "1.5"}, "--rate-limit"},
      {{"--public-url", "ftp://x"}, "--public-url"},
      {{"--public-url", "http://x/path"}, "--public-url"},
      // A mistyped option or a stray argument may be a secret key: only the option's name is
      // echoed.
      {{"--kye=sk_live_secretvalue"}, "unknown option --kye"},
      {{"sk_live_secretvalue"}, "unexpected argument"},
      // Set but empty, as when a CI secret did not arrive: no key would mean any key.
      {{}, "TOLVEX_EMULATOR_KEY needs a non-empty value", {{"TOLVEX_EMULATOR_KEY", ""}}},
      {{}, "TOLVEX_EMULATOR_KEY needs a non-empty value", {{"TOLVEX_EMULATOR_KEY", " , "}}},
      {{}, "TOLVEX_EMULATOR_KEY_FILE needs a non-empty value", {{"TOLVEX_EMULATOR_KEY_FILE", ""}}},
      {{}, "TOLVEX_EMULATOR_QUIET needs 1 or 0", {{"TOLVEX_EMULATOR_QUIET", "secretvalue"}}},
      // A value from a variable is refused under the variable's name.
      {{}, "TOLVEX_EMULATOR_PORT needs a whole number", {{"TOLVEX_EMULATOR_PORT", "12x"}}},
      {{}, "TOLVEX_EMULATOR_PUBLIC_URL", {{"TOLVEX_EMULATOR_PUBLIC_URL", "ftp://secretvalue"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args) + ::testing::PrintToString(row.env));
    Result<CommandLine> cl = Parse(row.args, row.env);
    ASSERT_FALSE(cl.ok());
    EXPECT_THAT(cl.error(), HasSubstr(row.message));
    // Every row is checked, but the ones that matter carry "secretvalue" in an argument or a
    // variable. A new row for a value that must not leak should contain that word, or this line
    // proves nothing about it.
    EXPECT_THAT(cl.error(), Not(HasSubstr("secretvalue")));
  }
}

// Each of the three faults leaves out different members, and the checks below read back what the
// parser put in their place.
TEST(ParseFaultsTest, FillsDefaultsPerAction) {
  FaultError error;
  std::optional<std::vector<Fault>> faults = ParseFaults(
      R"([{"path":"/v1/files","action":"status","status":503},
          {"method":"get","path":"/v1/files/*","action":"stall","chunked":true,"count":2},
          {"path":"*","action":"delay","ms":5}])",
      &error);
  ASSERT_TRUE(faults) << error.message;
  ASSERT_EQ(faults->size(), 3u);
  // With neither method nor count given, the fault matches any method and applies once.
  const Fault& status = (*faults)[0];
  EXPECT_EQ(status.method, "*");
  EXPECT_EQ(status.count, 1);
  EXPECT_EQ(status.content_type, "application/json");
  EXPECT_THAT(status.body, HasSubstr(R"("error")"));  // an error object by default
  const Fault& stall = (*faults)[1];
  // The description says "get"; methods are stored in upper case, so the case used in the JSON
  // does not matter.
  EXPECT_EQ(stall.method, "GET");
  EXPECT_EQ(stall.status, 200);
  // A stall without "ms" lasts 600,000 milliseconds, which is ten minutes.
  EXPECT_EQ(stall.ms, 600000);
  EXPECT_TRUE(stall.chunked);
  EXPECT_EQ(stall.count, 2);
  EXPECT_EQ((*faults)[2].ms, 5);
}

// A refusal returns an empty optional and fills in `error`, where `param` names the member at
// fault. It is empty when no single member is to blame, as with text that is not JSON or a list
// item that is not an object.
TEST(ParseFaultsTest, RefusesInvalidDescriptionsNamingTheMember) {
  struct Row {
    const char* json;
    const char* param;
  };
  const Row rows[] = {
      {R"({"path":"/x","action":"explode"})", "action"},
      {R"({"action":"close"})", "path"},
      {R"({"path":"x","action":"close"})", "path"},  // not absolute
      {R"({"path":"/x"})", "action"},
      {R"({"path":"/x","action":"status"})", "status"},
      {R"({"path":"/x","action":"status","status":700})", "status"},
      {R"({"path":"/x","action":"status","status":"502"})", "status"},
      {R"({"path":"/x","action":"delay"})", "ms"},
      {R"({"path":"/x","action":"delay","ms":-1})", "ms"},
      {R"({"path":"/x","action":"close","count":0})", "count"},
      {R"({"path":"/x","action":"close","stauts":502})", "stauts"},  // typos are not ignored
      {R"({"path":"/x","action":"status","status":502,"headers":{"X":1}})", "headers"},
      // Header values that would split the answer, and headers that frame it.
      {R"({"path":"/x","action":"status","status":502,"headers":{"X":"a\r\nB: c"}})", "headers"},
      {R"({"path":"/x","action":"status","status":502,"headers":{"Content-Length":"1"}})",
       "headers"},
      {R"({"path":"/x","action":"status","status":502,"headers":{"Transfer-Encoding":"x"}})",
       "headers"},
      {R"({"path":"/x","action":"status","status":502,"headers":{"a b":"x"}})", "headers"},
      {R"([{"path":"/x","action":"close"}, 3])", ""},
      {R"(not json)", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    // A fresh object for each row, so that a name left by the row before cannot make this one
    // pass.
    FaultError error;
    EXPECT_FALSE(ParseFaults(row.json, &error));
    EXPECT_EQ(error.param, row.param);
    EXPECT_FALSE(error.message.empty());
  }
}

TEST(FaultBookTest, AppliesFaultsInOrderAndCountsThemDown) {
  FaultError error;
  FaultBook book;
  // The first fault may be used twice; the second gives no count and so may be used once. The
  // steps below use up all three.
  book.Add(*ParseFaults(R"([{"method":"POST","path":"/v1/files","action":"close","count":2},
                           {"path":"/v1/files/*","action":"delay","ms":1}])",
                        &error));
  // Neither fault fits: the first wants POST, and the second's prefix "/v1/files/" is longer than
  // this path. A miss uses up nothing, which is why both closes are still there for the next two
  // calls.
  EXPECT_FALSE(book.Take("GET", "/v1/files", "/v1/files"));  // method differs
  EXPECT_EQ(book.Take("POST", "/v1/files", "/v1/files")->action, FaultAction::kClose);
  EXPECT_EQ(book.Take("POST", "/v1/files", "/v1/files")->action, FaultAction::kClose);
  // The count of two is spent, so the same request now goes through without a fault.
  EXPECT_FALSE(book.Take("POST", "/v1/files", "/v1/files"));
  // The decoded path matches too, and a trailing '*' is a prefix.
  EXPECT_EQ(book.Take("GET", "/v1/files/a%2Fb", "/v1/files/a/b")->action, FaultAction::kDelay);
  // A fault leaves the book with its last use, so none is pending after two closes and one delay.
  EXPECT_TRUE(book.Pending().empty());
}

// Feeds `body` to a reader in pieces of `piece` bytes; returns the parts seen as
// "name|filename|content" and whether the body was complete.
std::pair<std::vector<std::string>, bool> ReadParts(const std::string& body, size_t piece,
                                                    std::string* error = nullptr) {
  // The callbacks below capture `parts` by reference and add to it while Feed runs. `piece` must
  // be above zero, or the feeding loop would never move forward.
  std::vector<std::string> parts;
  MultipartReader reader(
      "XyZ", {},
      [&](const PartHead& head) {
        // A new entry starts with each part's head. "-" stands for a missing filename, which keeps
        // it apart from one that is present but empty.
        parts.push_back(head.name + "|" + head.filename.value_or("-") + "|");
        return true;
      },
      [&](const char* data, size_t n) {
        // The content of one part may come in several calls, so it is appended to the newest
        // entry. This relies on the head callback having run first; on an empty list back() would
        // be undefined.
        parts.back().append(data, n);
        return true;
      });
  bool ok = true;
  // The last piece may be shorter: a body of 10 bytes in pieces of 4 is fed as 4, 4 and 2. The
  // loop ends as soon as Feed reports a failure, so nothing is fed to the reader after an error.
  for (size_t at = 0; ok && at < body.size(); at += piece) {
    ok = reader.Feed(body.data() + at, std::min(piece, body.size() - at));
  }
  if (error) *error = reader.error();
  // Both conditions are needed: a body can be fed without any error and still lack its closing
  // delimiter.
  return {parts, ok && reader.complete()};
}

TEST(MultipartReaderTest, ReadsPartsWhateverThePieces) {
  // The body packs the awkward cases together: text before the first and after the last delimiter,
  // blanks after a delimiter, headers in either order, a name without quotes and a filename with
  // escaped ones. The file's content includes "\r\n--XY\r\n-", which begins like a delimiter and
  // then departs from it.
  const std::string body =
      "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"purpose\"\r\n\r\nidentity"
      "\r\n--XyZ  \r\nContent-Type: application/pdf\r\nContent-Disposition: form-data; "
      "name=file; filename=\"a \\\"b\\\".pdf\"\r\n\r\n%PDF\r\n--XY\r\n-\r\n"
      "--XyZ--\r\nepilogue";
  // Small pieces split delimiters and headers in the middle, and one byte at a time splits them at
  // every position. The last size feeds the whole body at once.
  for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, body.size()}) {
    SCOPED_TRACE(piece);
    auto [parts, complete] = ReadParts(body, piece);
    EXPECT_TRUE(complete);
    // The bytes of the false delimiter must come back as content, in full and in place, even when
    // the reader had to hold them until it could tell.
    EXPECT_EQ(parts, (std::vector<std::string>{"purpose|-|identity",
                                               "file|a \"b\".pdf|%PDF\r\n--XY\r\n-"}));
  }
}

TEST(MultipartReaderTest, RefusesMalformedAndUnboundedBodies) {
  std::string many;
  // Seventeen parts with empty content. In each, the first CRLF ends the header line, the second
  // is the empty line that closes the headers, and the third belongs to the delimiter that
  // follows.
  for (int i = 0; i < 17; ++i)
    many += "--XyZ\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n\r\n";
  struct Row {
    const char* name;
    std::string body;
    const char* error;
  };
  const Row rows[] = {
      {"part without a name", "--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n--XyZ--",
       "a part without a form-data name"},
      {"header line without a colon", "--XyZ\r\nnonsense\r\n\r\nx\r\n--XyZ--",
       "a part header without ':'"},
      {"delimiter followed by junk", "--XyZjunk\r\n", "a delimiter not followed by CRLF"},
      // Bounded: a header block that never ends, and more parts than allowed.
      {"endless part header", "--XyZ\r\n" + std::string(9000, 'h'), "a part header block too long"},
      {"too many parts", many, "too many parts"},
      {"no delimiter at all", std::string(70000, 'p'), "no opening delimiter"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string error;
    // Pieces of 100 bytes make the two oversized rows arrive bit by bit, so the limits must hold
    // for what has built up over many calls and not just for a single piece.
    auto [parts, complete] = ReadParts(row.body, 100, &error);
    EXPECT_FALSE(complete);
    EXPECT_EQ(error, row.error);
  }
  // Cut short: no error, but not complete either.
  std::string error;
  // The body stops after "ab" with no delimiter to close the part. More data could still have
  // followed, so Feed does not fail; whoever uses the reader has to ask complete() at the end to
  // notice the cut.
  EXPECT_FALSE(
      ReadParts("--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nab", 4, &error).second);
  EXPECT_EQ(error, "");
}

TEST(MultipartReaderTest, BoundaryComesFromTheContentType) {
  EXPECT_EQ(MultipartReader::Boundary("multipart/form-data; boundary=abc"), "abc");
  // The media type is matched without regard to case, the parameter need not come first or have a
  // blank before it, and the quotes are removed while the space inside them stays.
  EXPECT_EQ(MultipartReader::Boundary("Multipart/Form-Data;charset=x; boundary=\"a b\""), "a b");
  EXPECT_FALSE(MultipartReader::Boundary("multipart/form-data"));
  EXPECT_FALSE(MultipartReader::Boundary("multipart/mixed; boundary=abc"));
  // MIME allows a boundary of at most 70 characters, so 71 is the shortest that is too long.
  EXPECT_FALSE(MultipartReader::Boundary("multipart/form-data; boundary=" + std::string(71, 'b')));
}

}  // namespace
}  // namespace tolvex::emulator
