// The API routes of an in-process emulator, observed over real sockets.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <thread>

#include "emulator/tests/support.h"

namespace tolvex::emulator::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// The limit applies to the file's own bytes, not to the whole request body: a file of exactly
// 65,536 bytes passes even though the multipart framing and the purpose field come on top of it.
constexpr uint64_t kMaxUpload = 64 * 1024;
// Sixty characters long, within the 70 that multipart allows. The text must not occur inside any
// part's content, and the same string has to go both into the body and into the Content-Type
// header.
constexpr char kBoundary[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab";

// GoogleTest builds a new fixture object for each test, so each one gets its own emulator. Tests
// that compare exact record counts or whole lists rely on finding no uploads from another test
// there.
class ApiTest : public ::testing::Test {
 protected:
  // Options() is static, so it can be called here while the fixture's members are still being
  // built.
  ApiTest() : emulator_(Options()) {}

  static ServerOptions Options() {
    ServerOptions o;
    // This is the one key the emulator is configured with; the authentication rows treat every
    // other key as unknown.
    o.keys = {kKey};
    o.max_upload_bytes = kMaxUpload;
    return o;
  }

  // The result holds no response when the transfer itself fails, so callers have to test it before
  // they dereference it.
  httplib::Result Upload(httplib::Client& client, const std::vector<Part>& parts) {
    return client.Post("/v1/files", MultipartBody(kBoundary, parts),
                       std::string("multipart/form-data; boundary=") + kBoundary);
  }
  // The file name is fixed here, and the test that reads a record back compares against it, so the
  // two must change together.
  httplib::Result UploadPdf(httplib::Client& client, const std::string& pdf,
                            const std::string& purpose = "dispute_evidence") {
    return Upload(client, {{"purpose", {}, purpose}, {"file", "test_data.pdf", pdf}});
  }

  InProcessEmulator emulator_;
};

// An empty param means that the error object must not have that field at all, which is stricter
// than accepting an empty string. The HTTP status and the JSON content type are checked for every
// refusal.
void ExpectError(const httplib::Result& res, int status, const std::string& param) {
  // A failed ASSERT returns from this helper only; the calling test carries on with its next
  // statement.
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, status) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  nlohmann::json body = Json(res->body);
  ASSERT_TRUE(body.contains("error")) << res->body;
  EXPECT_TRUE(body["error"]["type"].is_string());
  EXPECT_TRUE(body["error"]["message"].is_string());
  if (param.empty()) {
    EXPECT_FALSE(body["error"].contains("param")) << res->body;
  } else {
    // A missing field reads as the empty string here, so it fails the comparison with a clear
    // message instead of throwing.
    EXPECT_EQ(body["error"].value("param", ""), param) << res->body;
  }
}

TEST_F(ApiTest, UploadValidation) {
  const std::string pdf = MakePdf();
  struct Row {
    const char* name;
    // An empty second value makes a plain form field; a string there is the file name of a file
    // part.
    std::vector<Part> parts;
    int status;
    // Read for refused rows only; rows that expect 200 leave it empty.
    const char* param;
  };
  // The limit is tried on both sides: 65,536 bytes give 200 and 65,537 give 413. A repeated
  // purpose is refused even when both values agree, and with neither part present the complaint is
  // about purpose, not file.
  const Row rows[] = {
      {"valid", {{"purpose", {}, "dispute_evidence"}, {"file", "a.pdf", pdf}}, 200, ""},
      {"other default purpose",
       {{"purpose", {}, "identity_document"}, {"file", "a.pdf", pdf}},
       200,
       ""},
      {"file part first", {{"file", "a.pdf", pdf}, {"purpose", {}, "dispute_evidence"}}, 200, ""},
      // The client may write the part's two header lines in either order.
      {"content type line first",
       {{"purpose", {}, "dispute_evidence"}, {"file", "a.pdf", pdf, true}},
       200,
       ""},
      {"unknown extra field",
       {{"purpose", {}, "dispute_evidence"}, {"note", {}, "x"}, {"file", "a.pdf", pdf}},
       200,
       ""},
      {"file exactly at the limit",
       {{"purpose", {}, "dispute_evidence"}, {"file", "a.bin", std::string(kMaxUpload, 'z')}},
       200,
       ""},
      {"missing purpose", {{"file", "a.pdf", pdf}}, 400, "purpose"},
      {"empty purpose", {{"purpose", {}, ""}, {"file", "a.pdf", pdf}}, 400, "purpose"},
      {"unknown purpose", {{"purpose", {}, "evidence"}, {"file", "a.pdf", pdf}}, 400, "purpose"},
      {"purpose twice",
       {{"purpose", {}, "dispute_evidence"},
        {"purpose", {}, "dispute_evidence"},
        {"file", "a.pdf", pdf}},
       400,
       "purpose"},
      {"missing file", {{"purpose", {}, "dispute_evidence"}}, 400, "file"},
      {"empty file", {{"purpose", {}, "dispute_evidence"}, {"file", "a.pdf", ""}}, 400, "file"},
      {"two files",
       {{"purpose", {}, "dispute_evidence"}, {"file", "a.pdf", pdf}, {"file", "b.pdf", pdf}},
       400,
       "file"},
      {"file one byte over the limit",
       {{"purpose", {}, "dispute_evidence"}, {"file", "a.bin", std::string(kMaxUpload + 1, 'z')}},
       413,
       "file"},
      // The client sends just the closing delimiter when it has neither purpose nor file.
      {"no parts at all", {}, 400, "purpose"},
  };
  auto client = emulator_.Client();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    httplib::Result res = Upload(*client, row.parts);
    if (row.status == 200) {
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200) << res->body;
    } else {
      ExpectError(res, row.status, row.param);
    }
  }
}

// This test builds its own emulator instead of using the fixture. The fixture's limit is 64 KiB,
// and a 2 MiB field is 32 times that, so a refusal there could come from the total size and not
// from the field itself.
TEST(UploadFieldTest, OversizedFieldsAndSecondFilesAreRefusedForWhatTheyAre) {
  // The default upload limit: a 2 MiB field fits in the body and passes the field limit only.
  ServerOptions options;
  options.keys = {kKey};
  InProcessEmulator emulator(options);
  const std::string pdf = MakePdf();
  // The shift gives 2,097,152 bytes. The same string serves as an oversized field and as the
  // content of a second file, which shows that the reason for refusal depends on the part's role.
  const std::string big(2 << 20, 'n');
  struct Row {
    const char* name;
    std::vector<Part> parts;
    int status;
    const char* code;
    const char* param;
  };
  // The row with the 2 MiB second file has to stay last, because the journal checks after the loop
  // read the last entry and expect that upload in it.
  const Row rows[] = {
      {"2 MiB field before the file",
       {{"purpose", {}, "dispute_evidence"}, {"note", {}, big}, {"file", "a.pdf", pdf}},
       413,
       "parameter_too_large",
       "note"},
      {"2 MiB field after the file",
       {{"purpose", {}, "dispute_evidence"}, {"file", "a.pdf", pdf}, {"metadata", {}, big}},
       413,
       "parameter_too_large",
       "metadata"},
      {"second small file",
       {{"purpose", {}, "dispute_evidence"}, {"file", "a.pdf", pdf}, {"file", "b.pdf", pdf}},
       400,
       "parameter_invalid",
       "file"},
      // Refused at its part header, before its size could count.
      {"second file of 2 MiB",
       {{"purpose", {}, "dispute_evidence"}, {"file", "a.pdf", pdf}, {"file", "b.bin", big}},
       400,
       "parameter_invalid",
       "file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a new client, so a refusal in the middle of a large body cannot affect the row
    // after it.
    auto client = emulator.Client();
    httplib::Result res = client->Post("/v1/files", MultipartBody(kBoundary, row.parts),
                                       std::string("multipart/form-data; boundary=") + kBoundary);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    ExpectError(res, row.status, row.param);
    EXPECT_EQ(Json(res->body)["error"].value("code", ""), row.code);
    // The status alone would not tell these cases from an oversized file, since that is a 413 as
    // well. The code has to name the field or the duplicate instead.
    EXPECT_THAT(res->body, Not(HasSubstr("file_too_large")));
  }
  // The second file was refused as soon as its header came: nothing of it was read.
  httplib::Client admin("127.0.0.1", emulator.port());
  // The admin routes are read with a client that sends no Authorization header.
  nlohmann::json journal = Json(admin.Get("/__admin/requests")->body)["data"];
  // Four uploads give four entries, so refused requests are journaled and this read of the journal
  // does not count itself.
  ASSERT_EQ(journal.size(), std::size(rows));
  EXPECT_EQ(journal.back()["parts"].back()["filename"], "b.bin");
  EXPECT_EQ(journal.back()["parts"].back()["size"], 0);
  // Every row carried a complete first file, yet none is stored: an upload that fails at a later
  // part leaves no record behind.
  EXPECT_EQ(Json(admin.Get("/__admin/health")->body)["files"], 0);
}

// The fault here lies in the body as a whole or in its declared type, so the error must name no
// parameter. That is why each row passes an empty param to ExpectError.
TEST_F(ApiTest, RefusesBodiesThatAreNotWellFormedMultipart) {
  const std::string good =
      MultipartBody(kBoundary, {{"purpose", {}, "dispute_evidence"}, {"file", "a.pdf", MakePdf()}});
  const std::string multipart = std::string("multipart/form-data; boundary=") + kBoundary;
  struct Row {
    const char* name;
    std::string body;
    std::string content_type;
  };
  // The two boundary rows send a well-formed body and change only the header. Cutting ten
  // characters from the end removes the closing dashes together with the tail of the boundary, so
  // the last part is never terminated.
  const Row rows[] = {
      {"json body", R"({"purpose":"dispute_evidence"})", "application/json"},
      {"form-encoded body", "purpose=dispute_evidence", "application/x-www-form-urlencoded"},
      {"no boundary parameter", good, "multipart/form-data"},
      {"other boundary", good, "multipart/form-data; boundary=somethingelse"},
      {"no closing delimiter", good.substr(0, good.size() - 10), multipart},
      {"empty body", "", multipart},
  };
  auto client = emulator_.Client();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExpectError(client->Post("/v1/files", row.body, row.content_type.c_str()), 400, "");
  }
  // The refusals above left no stray bytes behind: the next upload works.
  EXPECT_EQ(UploadPdf(*client, MakePdf())->status, 200);
}

// The key travels as the user name of HTTP Basic authentication with an empty password, so the
// encoded text is the key followed by a colon. Both the missing colon and a non-empty password are
// refused, even with the right key.
TEST_F(ApiTest, Authentication) {
  struct Row {
    const char* name;
    // An empty optional sends no header at all, which differs from sending one with an empty
    // value.
    std::optional<std::string> authorization;
    int status;
  };
  // The distinctive middle and the last four characters are both searched for below: the first
  // must stay out of the answers, the second must appear in the masked form.
  const std::string unknown_key = "sk_test_someone_elses_9876";
  const Row rows[] = {
      {"valid key", "Basic " + Base64(std::string(kKey) + ":"), 200},
      {"lower-case scheme", "basic " + Base64(std::string(kKey) + ":"), 200},
      {"no header", std::nullopt, 401},
      {"bearer scheme", std::string("Bearer ") + kKey, 401},
      {"not base64", "Basic %%%%", 401},
      {"no colon", "Basic " + Base64(kKey), 401},
      {"empty key", "Basic " + Base64(":"), 401},
      {"non-empty password", "Basic " + Base64(std::string(kKey) + ":secret"), 401},
      {"unknown key", "Basic " + Base64(unknown_key + ":"), 401},
  };
  // A plain client is used so that the row alone decides the Authorization header; the clients
  // from emulator_.Client() already authenticate themselves.
  httplib::Client client("127.0.0.1", emulator_.port());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    httplib::Headers headers;
    if (row.authorization) headers.emplace("Authorization", *row.authorization);
    httplib::Result res = client.Get("/v1/files", headers);
    if (row.status == 200) {
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200) << res->body;
      continue;
    }
    ExpectError(res, 401, "");
    // Some refused rows do contain the valid key, for example the one with a password, so an error
    // message that echoed its input would be caught here.
    EXPECT_THAT(res->body, Not(HasSubstr(kKey)));
    EXPECT_THAT(res->body, Not(HasSubstr("someone_elses")));
  }
  httplib::Headers unknown = {{"Authorization", "Basic " + Base64(unknown_key + ":")}};
  // An unknown key is shown as eight asterisks and its last four characters, enough to recognise
  // it without disclosing it.
  EXPECT_THAT(client.Get("/v1/files", unknown)->body, HasSubstr("********9876"));
}

TEST_F(ApiTest, UploadedRecordIsServedBackByIdAndContents) {
  auto client = emulator_.Client();
  const std::string pdf = MakePdf(734);
  // Taken before the upload, so the creation time must fall between this value and the clock after
  // the answer. Both ends are inclusive because the times are whole seconds.
  int64_t before = std::time(nullptr);
  httplib::Result created = UploadPdf(*client, pdf);
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200) << created->body;
  EXPECT_EQ(created->get_header_value("Content-Type"), "application/json");
  nlohmann::json record = Json(created->body);
  const std::string id = record["id"];
  // MatchesRegex has to match the whole string, so an id is exactly the prefix and 24 letters or
  // digits.
  EXPECT_THAT(id, MatchesRegex("file_[0-9A-Za-z]{24}"));
  EXPECT_EQ(record["object"], "file");
  EXPECT_EQ(record["size"], 734);
  EXPECT_EQ(record["purpose"], "dispute_evidence");
  EXPECT_EQ(record["filename"], "test_data.pdf");
  // Sniffed from the bytes: the part declares application/octet-stream.
  EXPECT_EQ(record["mimetype"], "application/pdf");
  EXPECT_GE(record["created"].get<int64_t>(), before);
  EXPECT_LE(record["created"].get<int64_t>(), std::time(nullptr));
  // The URL must contain the port this emulator is really listening on, so that a client can
  // follow it as it stands.
  EXPECT_EQ(record["url"], "http://127.0.0.1:" + std::to_string(emulator_.port()) + "/v1/files/" +
                               id + "/contents");

  httplib::Result fetched = client->Get("/v1/files/" + id);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->status, 200);
  // The bodies are compared as text, so field order and formatting must agree with the upload's
  // answer, not just the values.
  EXPECT_EQ(fetched->body, created->body);

  // Clients percent-encode the id as one path segment; every character may come encoded.
  std::string encoded;
  // An 'f' becomes %66 and the underscore %5F. The unsigned type keeps a byte above 127 from being
  // formatted as a negative number.
  for (unsigned char c : id) encoded += fmt::format("%{:02X}", c);
  EXPECT_EQ(client->Get("/v1/files/" + encoded)->body, created->body);

  httplib::Result contents = client->Get("/v1/files/" + id + "/contents");
  ASSERT_TRUE(contents);
  EXPECT_EQ(contents->status, 200);
  EXPECT_EQ(contents->get_header_value("Content-Type"), "application/pdf");
  EXPECT_EQ(contents->body, pdf);

  // Contents are no public link: they need the key too.
  httplib::Client anonymous("127.0.0.1", emulator_.port());
  ExpectError(anonymous.Get("/v1/files/" + id + "/contents"), 401, "");
}

TEST_F(ApiTest, RecordsKeepTheFileNameAndSniffOtherTypes) {
  auto client = emulator_.Client();
  // The content has zero bytes in it, so its length of 14 is given explicitly; without it the
  // string would end after seven bytes, at the first zero. The file name is a raw literal, so its
  // backslashes are sent exactly as written.
  httplib::Result res = Upload(*client, {{"purpose", {}, "identity_document"},
                                         {"file", R"(my \"scan\\1.gif)",
                                          std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14)}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  nlohmann::json record = Json(res->body);
  // The quoted file name arrives escaped and is stored unescaped.
  EXPECT_EQ(record["filename"], R"(my "scan\1.gif)");
  EXPECT_EQ(record["mimetype"], "image/gif");
  res = Upload(*client,
               {{"purpose", {}, "identity_document"}, {"file", "notes.txt", "plain words\n"}});
  EXPECT_EQ(Json(res->body)["mimetype"], "text/plain");
}

TEST_F(ApiTest, UnknownIdsAreResourceMissing) {
  auto client = emulator_.Client();
  // The encoded slash and question mark must stay part of the id. Decoded before routing, the
  // slash would split the path into another segment and the question mark would start a query, so
  // the lookup would no longer be for this id.
  for (const std::string path :
       {"/v1/files/file_doesnotexist", "/v1/files/file_x%2Fy", "/v1/files/file_x%3Fy/contents"}) {
    SCOPED_TRACE(path);
    httplib::Result res = client->Get(path);
    ExpectError(res, 404, "id");
    EXPECT_EQ(Json(res->body)["error"]["code"], "resource_missing");
  }
}

TEST_F(ApiTest, ListsNewestFirstWithinTheLimit) {
  auto client = emulator_.Client();
  std::vector<std::string> ids;
  // The ids are collected in upload order, oldest first, while the lists come back newest first,
  // so ids[2] heads the first page.
  for (int i = 0; i < 3; ++i) ids.push_back(Json(UploadPdf(*client, MakePdf(600 + i))->body)["id"]);

  nlohmann::json page = Json(client->Get("/v1/files?limit=2")->body);
  EXPECT_EQ(page["object"], "list");
  ASSERT_EQ(page["data"].size(), 2u);
  EXPECT_EQ(page["data"][0]["id"], ids[2]);
  EXPECT_EQ(page["data"][1]["id"], ids[1]);
  // Two of three records fit the page, so ids[0] is still to come.
  EXPECT_EQ(page["has_more"], true);

  // The client asks for "/v1/files/" with an empty id after a refused upload.
  nlohmann::json all = Json(client->Get("/v1/files/")->body);
  ASSERT_EQ(all["data"].size(), 3u);
  EXPECT_EQ(all["data"][2]["id"], ids[0]);
  EXPECT_EQ(all["has_more"], false);

  // The cursor itself is left out: after ids[1] only the older ids[0] remains, which is fewer than
  // the limit.
  nlohmann::json rest = Json(client->Get("/v1/files?limit=2&starting_after=" + ids[1])->body);
  ASSERT_EQ(rest["data"].size(), 1u);
  EXPECT_EQ(rest["data"][0]["id"], ids[0]);
  ExpectError(client->Get("/v1/files?starting_after=file_unknown"), 400, "starting_after");

  struct Row {
    const char* limit;
    int status;
  };
  // Accepted values run from 1 to 100. The text must be a plain number as a whole: a parser that
  // stops at the first odd character would read "5x" as 5 and "1e1" as 1, and both would pass. An
  // empty value is an error, not a request for the default.
  const Row rows[] = {{"1", 200},   {"100", 200},
                      {"0", 400},   {"101", 400},
                      {"-1", 400},  {"", 400},
                      {"abc", 400}, {"5x", 400},
                      {"1e1", 400}, {"99999999999999999999", 400}};  // overflows an int
  for (const Row& row : rows) {
    SCOPED_TRACE(row.limit);
    httplib::Result res = client->Get(std::string("/v1/files?limit=") + row.limit);
    if (row.status == 200) {
      EXPECT_EQ(res->status, 200) << res->body;
    } else {
      ExpectError(res, 400, "limit");
    }
  }
}

TEST_F(ApiTest, EveryAnswerIsJsonWithRequestIdAndEchoedVersion) {
  auto client = emulator_.Client();
  // A default header goes out with every request of this client, so the echo is checked on errors
  // as well as on success.
  client->set_default_headers({{"Tolvex-Version", "2014-12-08"}});
  struct Row {
    const char* method;
    const char* path;
    int status;
  };
  // A path that exists but does not support the method answers 405, while a path that matches no
  // route answers 404.
  const Row rows[] = {
      {"GET", "/v1/files", 200},
      {"GET", "/v1/files/file_missing", 404},
      {"GET", "/v2/files", 404},      // unknown route
      {"GET", "/v1/files/a/b", 404},  // unknown route below an id
      {"DELETE", "/v1/files/file_x", 405},
      {"POST", "/v1/files/", 405},  // uploads go to /v1/files only
      {"PUT", "/v1/files", 405},
      {"POST", "/v1/files", 400},  // no body
  };
  std::set<std::string> request_ids;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    httplib::Request req;
    req.method = row.method;
    req.path = row.path;
    httplib::Result res = client->send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, row.status) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res->get_header_value("Tolvex-Version"), "2014-12-08");
    EXPECT_THAT(res->get_header_value("Request-Id"), MatchesRegex("req_[0-9A-Za-z]+"));
    request_ids.insert(res->get_header_value("Request-Id"));
    if (row.status == 405) {
      // HTTP requires a 405 answer to list the methods that are supported.
      EXPECT_FALSE(res->get_header_value("Allow").empty());
    }
    if (row.status >= 400) {
      EXPECT_TRUE(Json(res->body).contains("error"));
    }
  }
  // The set drops duplicates, so its size equals the eight rows only if no request id was used
  // twice, refused requests included.
  EXPECT_EQ(request_ids.size(), std::size(rows));

  // A request line that is not HTTP is refused by the server core, still with an error object.
  RawConnection raw(emulator_.port());
  raw.Send("BREW /v1/files HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string answer = raw.ReadAnswer();
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 400"));
  EXPECT_THAT(answer, HasSubstr("Content-Type: application/json"));
  EXPECT_THAT(answer, HasSubstr(R"({"error":)"));
}

TEST_F(ApiTest, WrongMethodWithBodyKeepsTheConnectionUsable) {
  auto client = emulator_.Client();
  // The route refuses the method without needing the 5,000 bytes, but they are still on the
  // connection. If they were left unread, the next request on it would seem to start with them.
  ExpectError(client->Put("/v1/files/file_x", std::string(5000, 'b'), "text/plain"), 405, "");
  ExpectError(client->Delete("/v1/files", "{}", "application/json"), 405, "");
  EXPECT_EQ(client->Get("/v1/files")->status, 200);
}

TEST_F(ApiTest, OversizedUploadIsRefusedBeforeItsBodyIsSent) {
  // The text ends after the last header line, without the blank line that closes the head, so the
  // loop can still add an Expect header. The declared length is 6,553,600 bytes, a hundred times
  // the limit.
  const std::string headers = fmt::format(
      "POST /v1/files HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {}\r\n"
      "Content-Type: multipart/form-data; boundary={}\r\nContent-Length: {}\r\n",
      Base64(std::string(kKey) + ":"), kBoundary, kMaxUpload * 100);
  for (const bool expect_continue : {false, true}) {
    SCOPED_TRACE(expect_continue ? "with Expect: 100-continue" : "plain");
    RawConnection raw(emulator_.port());
    ASSERT_TRUE(raw.Send(headers + (expect_continue ? "Expect: 100-continue\r\n" : "") + "\r\n"));
    // Not one byte of the body was sent, yet the answer comes.
    std::string answer = raw.ReadAnswer();
    EXPECT_THAT(answer, HasSubstr("HTTP/1.1 413"));
    // An interim 100 Continue would invite the client to send the very body that is being refused.
    EXPECT_THAT(answer, Not(HasSubstr("100 Continue")));
    EXPECT_THAT(answer, HasSubstr("Connection: close"));
    EXPECT_THAT(answer, HasSubstr(R"("param":"file")"));
    // The announced body never arrives, so the server cannot tell where another request would
    // begin. The connection is therefore announced as closing and must really be closed within the
    // time given.
    EXPECT_TRUE(raw.PeerClosed(std::chrono::seconds(10)));
  }
}

TEST_F(ApiTest, ExpectContinueUploadsGetTheGoAheadThenTheRecord) {
  const std::string body =
      MultipartBody(kBoundary, {{"purpose", {}, "dispute_evidence"}, {"file", "a.pdf", MakePdf()}});
  RawConnection raw(emulator_.port());
  raw.Send(
      fmt::format("POST /v1/files HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {}\r\n"
                  "Content-Type: multipart/form-data; boundary={}\r\nContent-Length: {}\r\n"
                  "Expect: 100-continue\r\n\r\n",
                  Base64(std::string(kKey) + ":"), kBoundary, body.size()));
  // An interim answer has no body, so the first blank line ends it. The upload is sent only after
  // that, as a client that waits for permission would do.
  std::string go_ahead =
      raw.ReadUntil([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
  EXPECT_THAT(go_ahead, HasSubstr("HTTP/1.1 100 Continue"));
  raw.Send(body);
  std::string answer = raw.ReadUntil(
      [](const std::string& s) { return s.find(R"("mimetype")") != std::string::npos; });
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(answer, HasSubstr(R"("mimetype":"application/pdf")"));
}

TEST_F(ApiTest, EveryRequestOfAConnectionGetsItsExpectContinueAnswerBeforeItsBody) {
  const std::string body =
      MultipartBody(kBoundary, {{"purpose", {}, "dispute_evidence"}, {"file", "a.pdf", MakePdf()}});
  // Only the key varies between the heads; the announced length is that of the one shared body, so
  // any of them can be followed by it.
  auto head = [&](const std::string& key) {
    return fmt::format(
        "POST /v1/files HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {}\r\n"
        "Content-Type: multipart/form-data; boundary={}\r\nContent-Length: {}\r\n"
        "Expect: 100-continue\r\n\r\n",
        Base64(key + ":"), kBoundary, body.size());
  };
  // Well past the server's own answer time, well short of its 30 s wait for a body: an interim
  // answer that does not come fails the test instead of hanging it.
  constexpr auto kWait = std::chrono::seconds(3);
  struct Row {
    const char* name;
    std::string second_key;
    const char* second_answer;
  };
  const Row rows[] = {
      {"good key", kKey, "HTTP/1.1 100 Continue\r\n"},
      // Refused before the body is sent, though the connection already had a 100 Continue.
      {"unknown key", "sk_test_someone_elses_9876", "HTTP/1.1 401 "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawConnection raw(emulator_.port());
    ASSERT_TRUE(raw.Send(head(kKey)));
    // Each answer is taken off the connection on its own, so StartsWith checks the start of that
    // answer and not of everything received so far.
    EXPECT_THAT(raw.TakeAnswer(kWait), ::testing::StartsWith("HTTP/1.1 100 Continue\r\n"));
    ASSERT_TRUE(raw.Send(body));
    EXPECT_THAT(raw.TakeAnswer(kWait), ::testing::StartsWith("HTTP/1.1 200 "));

    ASSERT_TRUE(raw.Send(head(row.second_key)));
    std::string answer = raw.TakeAnswer(kWait);
    EXPECT_THAT(answer, ::testing::StartsWith(row.second_answer));
    // The refusal is final and its body is never sent, so this connection cannot be used again and
    // the rest of the row is skipped.
    if (row.second_key != kKey) {
      EXPECT_THAT(answer, HasSubstr("Connection: close"));
      EXPECT_TRUE(raw.PeerClosed(kWait));
      continue;
    }
    ASSERT_TRUE(raw.Send(body));
    EXPECT_THAT(raw.TakeAnswer(kWait), ::testing::StartsWith("HTTP/1.1 200 "));
  }
  // Both requests of the first row are stored, but only the first of the second row, which makes
  // three.
  EXPECT_EQ(Json(emulator_.Client()->Get("/v1/files")->body)["data"].size(), 3u);
}

TEST_F(ApiTest, ConcurrentUploadsAreAllStoredIntact) {
  constexpr int kClients = 8;
  constexpr int kUploadsPerClient = 100;
  // The outer vector gets its full size before the threads start, and each thread appends only to
  // its own element. That is why no lock is needed, and the results are read only after every
  // thread has been joined.
  std::vector<std::vector<std::pair<std::string, std::string>>> stored(kClients);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    // The client number is captured by value because the loop goes on changing it while threads
    // run. The other variables are captured by reference and outlive the threads, which are joined
    // below.
    threads.emplace_back([&, c] {
      auto client = emulator_.Client();
      for (int i = 0; i < kUploadsPerClient; ++i) {
        // Distinct content per upload, so a mix-up between uploads shows.
        std::string content = MakePdf(500 + (c * kUploadsPerClient + i) % 700) +
                              fmt::format("client {} upload {}\n", c, i);
        httplib::Result res = UploadPdf(*client, content);
        if (!res || res->status != 200) {
          // A failed upload is reported and skipped, so the thread goes on; the count per client
          // checked later also falls short.
          ADD_FAILURE() << "upload " << c << "/" << i << " failed";
          continue;
        }
        stored[c].emplace_back(Json(res->body)["id"], content);
      }
    });
  }
  for (std::thread& t : threads) t.join();

  std::set<std::string> ids;
  auto client = emulator_.Client();
  for (const auto& per_client : stored) {
    ASSERT_EQ(per_client.size(), size_t{kUploadsPerClient});
    for (const auto& [id, content] : per_client) {
      ids.insert(id);
      httplib::Result record = client->Get("/v1/files/" + id);
      ASSERT_TRUE(record);
      ASSERT_EQ(record->status, 200);
      EXPECT_EQ(Json(record->body)["size"], content.size());
      EXPECT_EQ(client->Get("/v1/files/" + id + "/contents")->body, content);
    }
  }
  EXPECT_EQ(ids.size(), size_t{kClients * kUploadsPerClient});
  // The emulator's own count must agree as well: 800 files, none lost and none stored twice.
  EXPECT_EQ(Json(client->Get("/__admin/health")->body)["files"], kClients * kUploadsPerClient);
}

TEST_F(ApiTest, ManyKeepAliveClientsAreServedAtOnce) {
  // More simultaneous keep-alive connections than a small worker pool could hold.
  constexpr int kClients = 24;
  std::vector<std::unique_ptr<httplib::Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(emulator_.Client());
    clients.back()->set_keep_alive(true);
    ASSERT_EQ(clients.back()->Get("/v1/files")->status, 200);
  }
  // Every connection is still open and served on its second request.
  for (auto& client : clients) {
    // With a short timeout, a connection that nobody serves fails after two seconds instead of
    // stalling the test.
    client->set_read_timeout(2, 0);
    ASSERT_EQ(client->Get("/v1/files")->status, 200);
  }
}

TEST_F(ApiTest, ListFiltersPageBothWaysAndByPurpose) {
  auto client = emulator_.Client();
  // Five uploads, oldest first: d0 i1 d2 i3 d4 (d: dispute_evidence, i: identity_document).
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    httplib::Result res =
        UploadPdf(*client, MakePdf(), i % 2 ? "identity_document" : "dispute_evidence");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    ids.push_back(Json(res->body)["id"]);
  }
  struct Row {
    std::string query;
    std::vector<int> expected;  // indexes into ids, newest first
    bool has_more;
  };
  const Row rows[] = {
      {"limit=2", {4, 3}, true},
      {"limit=2&starting_after=" + ids[3], {2, 1}, true},
      {"limit=2&starting_after=" + ids[1], {0}, false},
      // ending_before pages towards newer uploads: the two just newer than the cursor.
      {"limit=2&ending_before=" + ids[0], {2, 1}, true},
      {"limit=2&ending_before=" + ids[2], {4, 3}, false},
      {"purpose=identity_document", {3, 1}, false},
      {"purpose=dispute_evidence&limit=1&starting_after=" + ids[4], {2}, true},
      // The cursor need not match the purpose.
      {"purpose=dispute_evidence&ending_before=" + ids[1], {4, 2}, false},
      {"purpose=none", {}, false},
      // Names and values are percent-decoded.
      {"%70urpose=identity%5Fdocument", {3, 1}, false},
      // Of a repeated name the first value counts; empty pairs and names are skipped.
      {"purpose=dispute_evidence&purpose=identity_document", {4, 2, 0}, false},
      {"limit=1&&=x&limit=3", {4}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    httplib::Result res = client->Get("/v1/files?" + row.query);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    nlohmann::json list = Json(res->body);
    std::vector<std::string> got, want;
    for (const auto& record : list["data"]) got.push_back(record["id"]);
    for (int i : row.expected) want.push_back(ids[static_cast<size_t>(i)]);
    EXPECT_EQ(got, want);
    EXPECT_EQ(list["has_more"], row.has_more);
  }
  ExpectError(client->Get("/v1/files?ending_before=file_missing"), 400, "ending_before");
  ExpectError(client->Get("/v1/files?starting_after=file_missing"), 400, "starting_after");
  ExpectError(client->Get("/v1/files?starting_after=" + ids[0] + "&ending_before=" + ids[1]), 400,
              "ending_before");
}

}  // namespace
}  // namespace tolvex::emulator::testing
