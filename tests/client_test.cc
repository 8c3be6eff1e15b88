// The file upload client over loopback servers: what is sent,
// where to, under which key, and what comes back.

#include "tolvex/fileupload/client.h"
#include "tolvex/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "testing_util/log_capture.h"
#include "testing_util/loopback_server.h"
#include "tolvex/testing/mock_backend.h"

namespace tolvex::fileupload {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using tolvex::testing_util::LoopbackServer;
using tolvex::testing_util::ReceivedRequest;
using tolvex::testing_util::Reply;

// The two servers that the registry's backends point at. Made, and the
// environment set, before the first package-level call of this process, so
// that the registry reads the overrides when it makes its entries.
struct Servers {
  LoopbackServer uploads;
  LoopbackServer api;  // must never see a request
};

Servers& S() {
  static Servers* servers = [] {
    auto* s = new Servers;
    setenv("TOLVEX_UPLOADS_URL", (s->uploads.url() + "/v1").c_str(), 1);
    setenv("TOLVEX_API_URL", (s->api.url() + "/v1").c_str(), 1);
    return s;
  }();
  return *servers;
}

// Quiets the log, points the package-level calls at the servers, and checks
// at the end that the API server saw nothing.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    S().uploads.SetReply(Reply());
    uploads_before_ = S().uploads.requests().size();
    api_before_ = S().api.requests().size();
    old_key_ = tolvex::Key;
    tolvex::Key = "sk_test_default";
  }
  void TearDown() override {
    tolvex::Key = old_key_;
    EXPECT_EQ(S().api.requests().size(), api_before_) << "a request reached the API base URL";
  }

  // The requests that reached the uploads server during this test.
  std::vector<ReceivedRequest> Sent() const {
    auto all = S().uploads.requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(uploads_before_), all.end()};
  }

  // A client of its own over the uploads server.
  static Client Direct(std::string key) {
    return Client{std::make_shared<BackendConfiguration>("uploads", S().uploads.url() + "/v1",
                                                         NewCurlTransport()),
                  std::move(key)};
  }

  testing_util::LogCapture log_;

 private:
  size_t uploads_before_ = 0;
  size_t api_before_ = 0;
  std::string old_key_;
};

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t n = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  if (i + 1 == in.size()) {
    const uint32_t n = uint8_t(in[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const uint32_t n = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string AuthFor(const std::string& key) { return "Basic " + Base64(key + ":"); }

constexpr char kRecordJSON[] =
    R"({"id":"file_9","object":"file_upload","created":1400000000,"size":734,)"
    R"("purpose":"dispute_evidence","url":"https://x/file_9","mimetype":"application/pdf"})";

void ExpectEmpty(const FileUpload& u) {
  EXPECT_EQ(u.ID, "");
  EXPECT_EQ(u.Created, 0);
  EXPECT_EQ(u.Size, 0);
  EXPECT_EQ(u.Purpose, "");
  EXPECT_EQ(u.URL, "");
  EXPECT_EQ(u.Mime, "");
}

TEST_F(ClientTest, NewWithNullParamsSendsNothing) {
  Result<FileUpload> got = New(nullptr);
  EXPECT_FALSE(got.value.has_value());
  EXPECT_EQ(got.err.Text(), "params cannot be nil, and params.Purpose and params.File must be set");
  EXPECT_EQ(got.err.api_error(), nullptr);
  Result<FileUpload> direct = Direct("k").New(nullptr);
  EXPECT_FALSE(direct.value.has_value());
  EXPECT_EQ(direct.err.Text(), got.err.Text());
  EXPECT_THAT(Sent(), IsEmpty());
}

TEST_F(ClientTest, NewWithAFilePostsTheMultipartBodyAndDecodesTheAnswer) {
  S().uploads.SetReply({200, kRecordJSON});
  Result<File> file = File::Open("test_data.pdf");  // the working directory's
  ASSERT_TRUE(file.err.ok()) << file.err.Text();
  std::ifstream in("test_data.pdf", std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  FileUploadParams params;
  params.Purpose = "dispute_evidence";
  params.File = &*file.value;

  Result<FileUpload> got = New(&params);
  ASSERT_TRUE(got.err.ok()) << got.err.Text();
  ASSERT_TRUE(got.value.has_value());
  EXPECT_EQ(got.value->ID, "file_9");
  EXPECT_EQ(got.value->Created, 1400000000);
  EXPECT_EQ(got.value->Size, 734);
  EXPECT_EQ(got.value->Purpose, "dispute_evidence");
  EXPECT_EQ(got.value->URL, "https://x/file_9");
  EXPECT_EQ(got.value->Mime, "application/pdf");

  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/v1/files");
  EXPECT_EQ(sent[0].Header("Authorization"), AuthFor("sk_test_default"));
  EXPECT_THAT(sent[0].Header("Content-Type").value_or(""),
              MatchesRegex("multipart/form-data; boundary=[0-9a-f]{60}"));
  ASSERT_EQ(sent[0].parts.size(), 2u);
  EXPECT_EQ(sent[0].parts[0].name, "purpose");
  EXPECT_EQ(sent[0].parts[0].content, "dispute_evidence");
  EXPECT_EQ(sent[0].parts[1].name, "file");
  EXPECT_EQ(sent[0].parts[1].filename, "test_data.pdf");
  EXPECT_EQ(sent[0].parts[1].content_type, "application/octet-stream");
  EXPECT_EQ(sent[0].parts[1].content, content);
}

TEST_F(ClientTest, NewWithEmptyPurposeAndNoFileStillSends) {
  S().uploads.SetReply({200, R"({"id":"file_e"})"});
  const FileUploadParams params;
  Result<FileUpload> got = New(&params);
  ASSERT_TRUE(got.err.ok()) << got.err.Text();
  EXPECT_EQ(got.value->ID, "file_e");
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/files");
  EXPECT_THAT(sent[0].parts, IsEmpty());
  EXPECT_EQ(sent[0].Header("Content-Length"),
            std::string(std::to_string(std::string("\r\n--").size() + 60 + 4)));
}

TEST_F(ClientTest, RefusedUploadGivesAnEmptyRecordAndTheError) {
  S().uploads.SetReply(
      {400,
       R"({"error":{"type":"invalid_request_error","message":"Invalid purpose","param":"purpose"}})"});
  FileUploadParams params;
  params.Purpose = "nonsense";
  Result<FileUpload> got = New(&params);
  ASSERT_TRUE(got.value.has_value());
  ExpectEmpty(*got.value);
  ASSERT_NE(got.err.api_error(), nullptr);
  EXPECT_EQ(got.err.api_error()->HTTPStatusCode, 400);
  EXPECT_EQ(got.err.api_error()->Type, "invalid_request_error");
  EXPECT_EQ(got.err.api_error()->Msg, "Invalid purpose");
  EXPECT_EQ(got.err.api_error()->Param, "purpose");
  EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(ClientTest, AnswerThatIsNoRecordGivesAnEmptyRecordAndTheDecodingError) {
  for (const char* answer :
       {R"(["file_1"])", "42", R"({"size":"734","id":"file_1"})", "not json"}) {
    SCOPED_TRACE(answer);
    S().uploads.SetReply({200, answer});
    const FileUploadParams params;
    Result<FileUpload> got = New(&params);
    ASSERT_TRUE(got.value.has_value());
    ExpectEmpty(*got.value);
    EXPECT_FALSE(got.err.ok());
    EXPECT_EQ(got.err.api_error(), nullptr);
    Result<FileUpload> fetched = Get("file_1");
    ASSERT_TRUE(fetched.value.has_value());
    ExpectEmpty(*fetched.value);
    EXPECT_EQ(fetched.err.Text(), got.err.Text());
  }
}

TEST_F(ClientTest, BareIdentifierAnswerFillsTheID) {
  S().uploads.SetReply({200, R"("file_\u0031")"});
  Result<FileUpload> got = Get("file_1");
  ASSERT_TRUE(got.err.ok()) << got.err.Text();
  EXPECT_EQ(got.value->ID, "file_1");
}

TEST_F(ClientTest, BodyThatCannotBeBuiltSendsNothing) {
  Result<File> dir = File::Open(std::filesystem::temp_directory_path().string());
  ASSERT_TRUE(dir.err.ok());
  FileUploadParams params;
  params.Purpose = "dispute_evidence";
  params.File = &*dir.value;
  Result<FileUpload> got = New(&params);
  EXPECT_FALSE(got.value.has_value());
  EXPECT_EQ(got.err.Text(), "read " + dir.value->name() + ": is a directory");
  EXPECT_THAT(Sent(), IsEmpty());
}

TEST_F(ClientTest, NewNeverSendsExpansionsOrMetadata) {
  FileUploadParams params;
  params.Purpose = "dispute_evidence";
  params.Expand("expansion_marker");
  params.AddMeta("meta_marker", "value_marker");
  ASSERT_TRUE(New(&params).err.ok());
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/files");
  ASSERT_EQ(sent[0].parts.size(), 1u);
  EXPECT_EQ(sent[0].parts[0].name, "purpose");
  for (const auto& [name, value] : sent[0].headers) {
    EXPECT_THAT(value, ::testing::Not(HasSubstr("marker"))) << name;
  }
}

TEST_F(ClientTest, GetWithNullParamsHasNoQueryString) {
  S().uploads.SetReply({200, kRecordJSON});
  Result<FileUpload> got = Get("file_9", nullptr);
  ASSERT_TRUE(got.err.ok()) << got.err.Text();
  EXPECT_EQ(got.value->ID, "file_9");
  EXPECT_EQ(got.value->Size, 734);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, "/v1/files/file_9");
  EXPECT_EQ(sent[0].Header("Authorization"), AuthFor("sk_test_default"));
}

TEST_F(ClientTest, GetWithParamsThatHoldNothingHasNoQueryString) {
  FileUploadParams params;
  params.Purpose = "dispute_evidence";  // not used by Get
  ASSERT_TRUE(Get("file_9", &params).err.ok());
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/files/file_9");
}

TEST_F(ClientTest, GetSendsExpansionsAndMetadataInTheQueryString) {
  FileUploadParams params;
  params.Purpose = "dispute_evidence";
  Result<File> file = File::Open("test_data.pdf");
  ASSERT_TRUE(file.err.ok());
  params.File = &*file.value;
  params.Expand("b");
  params.Expand("a");
  params.AddMeta("k [x]", "v w");
  ASSERT_TRUE(Get("file_9", &params).err.ok());
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target,
            "/v1/files/file_9?expand%5B%5D=b&expand%5B%5D=a&metadata%5Bk+%5Bx%5D%5D=v+w");
  EXPECT_EQ(sent[0].body, "");
  // The file was not read.
  EXPECT_EQ(file.value->Remaining(), std::optional<int64_t>(734));
}

TEST_F(ClientTest, GetWithEmptyIDRequestsTheCollectionPath) {
  ASSERT_TRUE(Get("").err.ok());
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/files/");
}

TEST_F(ClientTest, GetKeepsAnIDWithReservedCharactersInOneSegment) {
  ASSERT_TRUE(Get("a/b?c#d e%").err.ok());
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/files/a%2Fb%3Fc%23d%20e%25");
  EXPECT_EQ(sent[0].path, "/v1/files/a/b?c#d e%");
}

TEST_F(ClientTest, RefusedGetGivesAnEmptyRecordAndTheError) {
  S().uploads.SetReply(
      {404, R"({"error":{"type":"invalid_request_error","message":"No such file upload: x"}})"});
  Result<FileUpload> got = Get("x");
  ASSERT_TRUE(got.value.has_value());
  ExpectEmpty(*got.value);
  ASSERT_NE(got.err.api_error(), nullptr);
  EXPECT_EQ(got.err.api_error()->HTTPStatusCode, 404);
  EXPECT_EQ(got.err.Text(),
            R"({"type":"invalid_request_error","message":"No such file upload: x"})");
}

TEST_F(ClientTest, PackageLevelCallsTakeTheKeyOfTheMomentAndOldClientsKeepTheirs) {
  tolvex::Key = "sk_first";
  const Client early{GetBackend(SupportedBackendUploads), tolvex::Key};
  EXPECT_EQ(early.Key, "sk_first");
  ASSERT_TRUE(Get("f").err.ok());
  tolvex::Key = "sk_second";
  ASSERT_TRUE(Get("f").err.ok());
  const FileUploadParams params;
  ASSERT_TRUE(New(&params).err.ok());
  ASSERT_TRUE(early.Get("f").err.ok());
  ASSERT_TRUE(early.New(&params).err.ok());
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].Header("Authorization"), AuthFor("sk_first"));
  EXPECT_EQ(sent[1].Header("Authorization"), AuthFor("sk_second"));
  EXPECT_EQ(sent[2].Header("Authorization"), AuthFor("sk_second"));
  EXPECT_EQ(sent[3].Header("Authorization"), AuthFor("sk_first"));
  EXPECT_EQ(sent[4].Header("Authorization"), AuthFor("sk_first"));
}

TEST_F(ClientTest, PackageLevelCallsUseTheRegistrysSharedUploadsBackend) {
  const std::shared_ptr<Backend> uploads = GetBackend(SupportedBackendUploads);
  EXPECT_EQ(uploads, GetBackend(SupportedBackendUploads));
  EXPECT_NE(uploads, GetBackend(SupportedBackendAPI));
  auto* config = dynamic_cast<BackendConfiguration*>(uploads.get());
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->URL, S().uploads.url() + "/v1");
  // The fixture checks that the API's server saw none of it.
  ASSERT_TRUE(Get("f").err.ok());
  EXPECT_EQ(Sent().size(), 1u);
}

// A client made with no backend of its own sends to the shared one, with its
// own key.
TEST_F(ClientTest, AClientWithoutABackendUsesTheSharedOne) {
  const Client client{.Key = "sk_test_own"};
  ASSERT_TRUE(client.Get("f"));
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Authorization"), AuthFor("sk_test_own"));
}

// What a client asks of its backend, where the bytes on the wire are not the
// point: the calls, the key, and the options that come from the client and
// the parameters.
TEST(ClientBackendTest, NewAndGetAskTheBackendWithTheClientsKeyAndOptions) {
  using ::testing::_;
  using ::testing::AllOf;
  using ::testing::Field;
  using ::testing::Optional;
  using ::testing::Pointee;
  using ::testing::Return;
  using ::testing::SizeIs;
  using ::testing::StartsWith;
  auto backend = std::make_shared<::testing::StrictMock<tolvex::testing::MockBackend>>();
  Client client{backend, "sk_test_mock"};
  client.max_network_retries = 2;
  client.timeout = std::chrono::seconds(9);

  FileUploadParams params;
  params.Purpose = "dispute_evidence";
  params.idempotency_key = "doc-1";
  params.AddMeta("k", "v");  // never sent with an upload
  EXPECT_CALL(
      *backend,
      CallMultipart("POST", "/files", "sk_test_mock", SizeIs(60), StartsWith("--"), _,
                    AllOf(Field(&CallOptions::max_network_retries, Optional(2)),
                          Field(&CallOptions::idempotency_key, "doc-1"),
                          Field(&CallOptions::timeout, Optional(std::chrono::milliseconds(9000))))))
      .WillOnce(tolvex::testing::DecodeInto(std::string(kRecordJSON)));
  Result<FileUpload> made = client.New(&params);
  ASSERT_TRUE(made.ok()) << made.err.Text();
  EXPECT_EQ(made.value->ID, "file_9");

  // A GET carries no idempotency key; the id is one path segment; the
  // parameters go into the form.
  EXPECT_CALL(*backend, Call("GET", "/files/a%2Fb", "sk_test_mock",
                             Pointee(::testing::Property(&FormValues::values, SizeIs(1))), _,
                             AllOf(Field(&CallOptions::max_network_retries, Optional(2)),
                                   Field(&CallOptions::idempotency_key, ""))))
      .WillOnce(tolvex::testing::DecodeInto(std::string(kRecordJSON)));
  EXPECT_TRUE(client.Get("a/b", &params).ok());

  // Whatever the backend decoded before it failed, the record comes back
  // empty, with the backend's error unchanged.
  const Status refused =
      Error{"invalid_request_error", "No such file", "resource_missing", "id", 404};
  EXPECT_CALL(*backend, Call("GET", "/files/file_x", _, nullptr, _, _))
      .WillOnce([&](auto, auto, auto, auto, JSONUnmarshaler* v, auto) {
        (void)v->UnmarshalJSON(kRecordJSON);
        return refused;
      });
  Result<FileUpload> got = client.Get("file_x");
  ASSERT_TRUE(got.value.has_value());
  ExpectEmpty(*got.value);
  EXPECT_EQ(got.err.code(), StatusCode::kApiError);
  EXPECT_EQ(got.err.Text(), refused.Text());
}

TEST(ClientBackendTest, WithoutItsOwnSettingAClientLeavesRetriesToTheGlobalSetting) {
  using ::testing::_;
  using ::testing::Field;
  auto backend = std::make_shared<::testing::StrictMock<tolvex::testing::MockBackend>>();
  const Client client{backend, "sk_test_mock"};
  EXPECT_CALL(*backend,
              Call(_, _, _, _, _, Field(&CallOptions::max_network_retries, std::optional<int>())))
      .WillOnce(::testing::Return(Status()));
  EXPECT_TRUE(client.Get("file_1").ok());
}

// One limit on a whole call: a transfer's own `timeout`, else the client's;
// a transfer's progress and token reach the backend as one `Transfer`, and
// the added operations give a value or an error, never both.
TEST(ClientBackendTest, TransfersTakeTheirOwnLimitElseTheClients) {
  using std::chrono::milliseconds;
  using ::testing::_;
  using ::testing::AllOf;
  using ::testing::Field;
  using ::testing::NotNull;
  using ::testing::Optional;
  using ::testing::Pointee;
  struct NullSink : DownloadSink {
    Status Write(std::string_view) override { return Status(); }
  } sink;
  auto backend = std::make_shared<::testing::StrictMock<tolvex::testing::MockBackend>>();
  const Client client{.B = backend, .Key = "sk_test_mock", .timeout = std::chrono::seconds(9)};
  const CancellationToken token;
  const auto has_limit = [&](milliseconds limit) {
    return AllOf(Field(&CallOptions::timeout, Optional(limit)),
                 Field(&CallOptions::transfer, NotNull()));
  };

  EXPECT_CALL(*backend,
              Call("GET", "/files/file_1/contents", _, _, _, has_limit(milliseconds(9000))))
      .WillOnce(::testing::Return(Status()));
  EXPECT_TRUE(client.Download("file_1", sink).ok());

  EXPECT_CALL(*backend,
              Call("GET", "/files/file_1/contents", _, _, _,
                   AllOf(has_limit(milliseconds(2000)),
                         Field(&CallOptions::transfer, Pointee(Field(&Transfer::cancel, &token))))))
      .WillOnce(::testing::Return(Status(StatusCode::kUnavailable, "down")));
  Result<int64_t> failed =
      client.Download("file_1", sink, {.cancel = &token, .timeout = milliseconds(2000)});
  EXPECT_FALSE(failed.value.has_value());
  EXPECT_EQ(failed.status().code(), StatusCode::kUnavailable);
}

// `DecodeInto` given to a call that takes no record (a download) fails the
// call instead of writing through a null pointer.
TEST(ClientBackendTest, DecodeIntoACallWithoutARecordFails) {
  struct NullSink : DownloadSink {
    Status Write(std::string_view) override { return Status(); }
  } sink;
  auto backend = std::make_shared<tolvex::testing::MockBackend>();
  const Client client{.B = backend, .Key = "sk_test_mock"};
  EXPECT_CALL(*backend,
              Call("GET", "/files/file_1/contents", ::testing::_, nullptr, nullptr, ::testing::_))
      .WillOnce(tolvex::testing::DecodeInto(std::string(kRecordJSON)));
  EXPECT_EQ(client.Download("file_1", sink).status().code(), StatusCode::kInvalidArgument);
}

// The package-level calls share the registry; ThreadSanitizer, in the sanitizer
// builds, sees any unguarded use of it.
TEST_F(ClientTest, PackageLevelCallsFromSeveralThreadsAtOnce) {
  S().uploads.SetReply(Reply{200, kRecordJSON, "application/json"});
  constexpr int kThreads = 2, kCalls = 50;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      FileUploadParams params;
      params.Purpose = "dispute_evidence";
      for (int i = 0; i < kCalls; ++i) {
        if (New(&params).err.ok() && Get("file_9").err.ok()) ++ok;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kCalls);
  EXPECT_EQ(Sent().size(), size_t{2 * kThreads * kCalls});
}

// A call the test gave no action for fails, as a default-made `Result` does:
// a forgotten expectation must not pass as an upload with an empty record.
TEST(ClientBackendTest, AMockBackendCallWithoutAnActionFails) {
  auto backend = std::make_shared<::testing::NiceMock<tolvex::testing::MockBackend>>();
  const Client client{.B = backend, .Key = "sk_test_mock"};
  FileUploadParams params;
  params.Purpose = "dispute_evidence";
  for (const Result<FileUpload>& got : {client.Get("file_1"), client.New(&params)}) {
    EXPECT_FALSE(got);
    EXPECT_EQ(got.status().code(), StatusCode::kUnknown);
    EXPECT_THAT(got.status().Text(), HasSubstr("no action"));
  }
  EXPECT_FALSE(client.List());
  // An expectation without an action takes the same default.
  EXPECT_CALL(*backend, Call);
  EXPECT_FALSE(client.Get("file_2"));
}

}  // namespace
}  // namespace tolvex::fileupload
