// Listing file uploads: the page's parameters, the page's decoding, pages
// and the iteration over them against the emulator, and refusals.

#include "tolvex/fileupload_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing_util/log_capture.h"
#include "testing_util/loopback_server.h"
#include "testing_util/status_matchers.h"
#include "testing_util/temp_dir.h"
#include "tests/transfer_support.h"
#include "tolvex/fileupload/client.h"
#include "tolvex/testing/mock_backend.h"

namespace tolvex::fileupload {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Pointee;
using ::testing::Return;
using testing_util::IsOk;
using testing_util::MustOpen;
using testing_util::StatusIs;
using testing_util::TempDir;
using tolvex::testing::DecodeInto;
using tolvex::testing::MockBackend;

std::string Encoded(const FileUploadListParams& params) {
  FormValues form;
  params.AppendTo(&form);
  return form.Encode();
}

TEST(FileUploadListParamsTest, OnlyWhatIsSetGoesIntoTheQuery) {
  struct Row {
    const char* name;
    FileUploadListParams params;
    std::string want;
  };
  std::vector<Row> rows(6);
  rows[0] = {"nothing", {}, ""};
  rows[1] = {"limit", {}, "limit=1"};
  rows[1].params.limit = 1;
  rows[2] = {"starting_after", {}, "limit=100&starting_after=file_a"};
  rows[2].params.limit = 100;
  rows[2].params.starting_after = "file_a";
  rows[3] = {"ending_before", {}, "ending_before=file_b"};
  rows[3].params.ending_before = "file_b";
  // The purpose's text goes as it is, escaped by the form encoding.
  rows[4] = {"purpose", {}, "purpose=dispute+evidence%26x"};
  rows[4].params.purpose = "dispute evidence&x";
  // The common parameters come along.
  rows[5] = {"common", {}, "expand%5B%5D=data&limit=3&metadata%5Bk%5D=v"};
  rows[5].params.limit = 3;
  rows[5].params.Expand("data");
  rows[5].params.AddMeta("k", "v");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Encoded(row.params), row.want);
  }
}

constexpr char kRecordA[] =
    R"({"id":"file_a","object":"file","created":2,"size":5,"purpose":"dispute_evidence",)"
    R"("url":"/v1/files/file_a/contents","filename":"a.pdf","mimetype":"application/pdf"})";

TEST(FileUploadListTest, DecodesAPageThroughTheRecordsOwnDecoding) {
  FileUploadList list;
  ASSERT_THAT(
      list.UnmarshalJSON(std::string(R"({"object":"list","data":[)") + kRecordA +
                         R"(,{"ID":"file_b","Size":7}],"has_more":true,"url":"/v1/files"})"),
      IsOk());
  ASSERT_EQ(list.data.size(), 2u);
  EXPECT_EQ(list.data[0].ID, "file_a");
  EXPECT_EQ(list.data[0].Created, 2);
  EXPECT_EQ(list.data[0].Size, 5);
  EXPECT_EQ(list.data[0].Purpose, "dispute_evidence");
  EXPECT_EQ(list.data[0].URL, "/v1/files/file_a/contents");
  EXPECT_EQ(list.data[0].Mime, "application/pdf");
  // Keys matched without regard to case, as a lone record's are.
  EXPECT_EQ(list.data[1].ID, "file_b");
  EXPECT_EQ(list.data[1].Size, 7);
  EXPECT_TRUE(list.has_more);
  EXPECT_EQ(list.url, "/v1/files");

  FileUploadList empty;
  ASSERT_THAT(empty.UnmarshalJSON(R"({"object":"list","data":[],"has_more":false})"), IsOk());
  EXPECT_TRUE(empty.data.empty());
  EXPECT_FALSE(empty.has_more);
}

TEST(FileUploadListTest, AnythingButAListIsAnErrorAndChangesNothing) {
  struct Row {
    std::string json;
    const char* text;
  };
  const std::string deep = R"({"object":"list","data":[{"id":"file_a","x":)" +
                           std::string(100000, '[') + std::string(100000, ']') + "}]}";
  const Row rows[] = {
      {"[]", "cannot unmarshal array into a list"},
      {"null", "cannot unmarshal null into a list"},
      {R"({"object":"file","id":"file_a"})", "is not a list"},
      {R"({"object":"list","data":{}})", "\"data\" of type array"},
      {R"({"object":"list","data":["file_a"]})", "cannot unmarshal string into a file upload"},
      // A record's own type error, from the record's decoding.
      {R"({"object":"list","data":[{"id":"file_a","size":"big"}]})", "\"size\" of type int64"},
      {R"({"object":"list","data":[],"has_more":"yes"})", "\"has_more\" of type bool"},
      {R"({"object":"list","data":[],"url":5})", "\"url\" of type string"},
      {R"({"object":"list","data":[)", "json: "},  // not JSON at all
      // 100,000 levels inside a record: refused, where writing the record
      // back to text for its decoding overflowed the stack.
      {deep, "nested more than 512 levels"},
      // A whole list, a NUL byte and more: the JSON reader alone stops at the NUL.
      {std::string(R"({"object":"list","data":[]})"
                   "\0{x",
                   30),
       "a NUL byte is not JSON text"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.json.substr(0, 80)));
    FileUploadList list;
    list.data.resize(1);
    list.data[0].ID = "file_kept";
    list.has_more = true;
    EXPECT_THAT(list.UnmarshalJSON(row.json), StatusIs(StatusCode::kUnknown, HasSubstr(row.text)));
    ASSERT_EQ(list.data.size(), 1u);
    EXPECT_EQ(list.data[0].ID, "file_kept");
    EXPECT_TRUE(list.has_more);
  }
}

// --- Against the emulator ---------------------------------------------------

class ListTest : public testing_util::EmulatorTest {
 protected:
  static void SetUpTestSuite() {
    EmulatorTest::SetUpTestSuite();
    // The package-level calls reach the emulator through the registry,
    // which reads this when it makes the uploads backend.
    setenv("TOLVEX_UPLOADS_URL", (emulator_->base_url() + "/v1").c_str(), 1);
    tolvex::Key = testing_util::kEmulatorKey;
    // Seven uploads, oldest first.
    TempDir dir;
    for (int i = 0; i < 7; ++i) {
      File file =
          MustOpen(dir.Write("f" + std::to_string(i) + ".pdf", "%PDF-" + std::to_string(i)));
      FileUploadParams params;
      params.Purpose = "dispute_evidence";
      params.File = &file;
      Result<FileUpload> got = Upload(params);
      ASSERT_THAT(got.err, IsOk());
      ids_.insert(ids_.begin(), got.value->ID);  // newest first
    }
  }
  static std::vector<std::string> IDs(const std::vector<tolvex::FileUpload>& records) {
    std::vector<std::string> ids;
    for (const auto& r : records) ids.push_back(r.ID);
    return ids;
  }

  testing_util::LogCapture log_;
  static inline std::vector<std::string> ids_;  // newest first
};

TEST_F(ListTest, PagesOfOneAndOfAHundred) {
  FileUploadListParams one;
  one.limit = 1;
  Result<FileUploadList> first = List(one);
  ASSERT_THAT(first.err, IsOk());
  EXPECT_THAT(IDs(first.value->data), ElementsAre(ids_[0]));
  EXPECT_TRUE(first.value->has_more);
  EXPECT_EQ(first.value->url, "/v1/files");

  one.starting_after = ids_[0];
  Result<FileUploadList> second = List(one);
  ASSERT_THAT(second.err, IsOk());
  EXPECT_THAT(IDs(second.value->data), ElementsAre(ids_[1]));

  FileUploadListParams hundred;
  hundred.limit = 100;
  Result<FileUploadList> all = List(hundred);
  ASSERT_THAT(all.err, IsOk());
  EXPECT_THAT(IDs(all.value->data), ElementsAreArray(ids_));
  EXPECT_FALSE(all.value->has_more);
  EXPECT_THAT(log_.messages(), ::testing::Contains(HasSubstr("Requesting GET \"/v1/files\"")));
}

TEST_F(ListTest, IterationFetchesPageAfterPage) {
  FileUploadListParams params;
  params.limit = 3;
  std::vector<std::string> seen;
  ListIterator it = ListAll(params);
  while (it.Next()) seen.push_back(it.FileUpload().ID);
  EXPECT_THAT(it.err(), IsOk());
  EXPECT_THAT(seen, ElementsAreArray(ids_));
  // 3 + 3 + 1: three pages, and no fourth.
  EXPECT_EQ(log_.messages().size(), 3u);
  EXPECT_FALSE(it.Next());

  // From a cursor on.
  params.starting_after = ids_[4];
  seen.clear();
  for (ListIterator from = ListAll(params); from.Next();) seen.push_back(from.FileUpload().ID);
  EXPECT_THAT(seen, ElementsAre(ids_[5], ids_[6]));
}

TEST_F(ListTest, ARefusedPageIsTheError) {
  FileUploadListParams params;
  params.limit = 0;
  Result<FileUploadList> page = List(params);
  ASSERT_THAT(page.err, StatusIs(StatusCode::kApiError));
  EXPECT_EQ(page.err.api_error()->Param, "limit");
  EXPECT_FALSE(page.value.has_value());  // a value or an error, never both

  ListIterator it = ListAll(params);
  EXPECT_FALSE(it.Next());
  EXPECT_THAT(it.err(), StatusIs(StatusCode::kApiError));
  EXPECT_FALSE(it.Next());
}

// --- The iteration's cursors, over a mock backend -----------------------------

std::string Page(std::vector<std::string> ids, bool has_more) {
  std::string out = R"({"object":"list","data":[)";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ",";
    out += R"({"id":")";
    out += ids[i];
    out += "\"}";
  }
  return out + R"(],"has_more":)" + (has_more ? "true" : "false") + "}";
}

MATCHER_P(FormIs, encoded, "") { return arg != nullptr && arg->Encode() == encoded; }

TEST(ListIteratorTest, StopsAtTheFirstErrorAfterWhatCameBefore) {
  auto backend = std::make_shared<MockBackend>();
  ::testing::InSequence in_order;
  EXPECT_CALL(*backend, Call("GET", "/files", "k", FormIs("limit=2"), _, _))
      .WillOnce(DecodeInto(Page({"file_3", "file_2"}, true)));
  EXPECT_CALL(*backend, Call("GET", "/files", "k", FormIs("limit=2&starting_after=file_2"), _, _))
      .WillOnce(Return(Status(StatusCode::kUnavailable, "connection reset")));
  FileUploadListParams params;
  params.limit = 2;
  ListIterator it = Client{backend, "k"}.ListAll(params);
  std::vector<std::string> seen;
  while (it.Next()) seen.push_back(it.FileUpload().ID);
  EXPECT_THAT(seen, ElementsAre("file_3", "file_2"));
  EXPECT_THAT(it.err(), StatusIs(StatusCode::kUnavailable));
  EXPECT_FALSE(it.Next());
}

// With `ending_before` the iteration runs toward newer records: each page
// oldest first, the next page before the newest record seen.
TEST(ListIteratorTest, EndingBeforeRunsTowardNewerRecords) {
  auto backend = std::make_shared<MockBackend>();
  ::testing::InSequence in_order;
  EXPECT_CALL(*backend, Call("GET", "/files", "k", FormIs("ending_before=file_1&limit=2"), _, _))
      .WillOnce(DecodeInto(Page({"file_3", "file_2"}, true)));
  EXPECT_CALL(*backend, Call("GET", "/files", "k", FormIs("ending_before=file_3&limit=2"), _, _))
      .WillOnce(DecodeInto(Page({"file_4"}, false)));
  FileUploadListParams params;
  params.limit = 2;
  params.ending_before = "file_1";
  std::vector<std::string> seen;
  ListIterator it = Client{backend, "k"}.ListAll(params);
  while (it.Next()) seen.push_back(it.FileUpload().ID);
  EXPECT_THAT(it.err(), IsOk());
  EXPECT_THAT(seen, ElementsAre("file_2", "file_3", "file_4"));
}

// An empty page ends the iteration; one that says more follow has no cursor
// to go on from, so the listing is not whole and says so.
TEST(ListIteratorTest, AnEmptyPageEndsTheIteration) {
  for (const bool has_more : {false, true}) {
    SCOPED_TRACE(has_more);
    auto backend = std::make_shared<MockBackend>();
    EXPECT_CALL(*backend, Call("GET", "/files", "k", _, _, _))
        .WillOnce(DecodeInto(Page({}, has_more)));
    ListIterator it = Client{backend, "k"}.ListAll();
    EXPECT_FALSE(it.Next());
    EXPECT_THAT(it.err(), StatusIs(has_more ? StatusCode::kDataLoss : StatusCode::kOk));
  }
}

// A page that says more follow but gives no new cursor would have the same
// page fetched forever: the iteration stops with an error instead.
TEST(ListIteratorTest, APageThatDoesNotMoveOnEndsWithAnError) {
  struct Case {
    const char* name;
    std::string second;  // the answer to the page after file_2
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      // The query was dropped on the way: the first page comes back, and
      // ends the listing at its first record, which came before.
      {"the same page again", Page({"file_3", "file_2"}, true), {"file_3", "file_2"}},
      {"a last record without an identifier",
       Page({"file_1", ""}, true),
       {"file_3", "file_2", "file_1", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = std::make_shared<MockBackend>();
    ::testing::InSequence in_order;
    EXPECT_CALL(*backend, Call("GET", "/files", "k", FormIs("limit=2"), _, _))
        .WillOnce(DecodeInto(Page({"file_3", "file_2"}, true)));
    EXPECT_CALL(*backend, Call("GET", "/files", "k", FormIs("limit=2&starting_after=file_2"), _, _))
        .WillOnce(DecodeInto(c.second));
    FileUploadListParams params;
    params.limit = 2;
    ListIterator it = Client{backend, "k"}.ListAll(params);
    std::vector<std::string> seen;
    while (it.Next()) seen.push_back(it.FileUpload().ID);
    EXPECT_THAT(seen, ElementsAreArray(c.seen));
    EXPECT_THAT(it.err(), StatusIs(StatusCode::kDataLoss));
    EXPECT_FALSE(it.Next());
  }
}

// Pages that cycle (A, B, A...) would list the same records forever: the
// listing ends with an error at the first record that comes again, over a
// real server, after one fetch of each page and one more. The cursor a
// listing starts from counts as seen.
TEST(ListIteratorTest, PagesThatCycleEndWithAnErrorAtTheFirstRepeat) {
  testing_util::LoopbackServer server;
  server.SetHandler([](const testing_util::ReceivedRequest& req) {
    // A after no cursor and after B's last record, B after A's.
    const bool after_a = req.target.find("starting_after=file_3") != std::string::npos;
    testing_util::Reply reply;
    reply.body = after_a ? Page({"file_2", "file_1"}, true) : Page({"file_4", "file_3"}, true);
    return reply;
  });
  const Client client = testing_util::ClientFor(server.url(), "k");
  struct Case {
    const char* name;
    std::string starting_after;
    std::vector<std::string> seen;
    size_t requests;
  };
  const Case cases[] = {
      {"from the start", "", {"file_4", "file_3", "file_2", "file_1"}, 3},
      {"from a cursor that comes back", "file_1", {"file_4", "file_3", "file_2"}, 2},
  };
  size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_util::LogCapture log;
    FileUploadListParams params;
    params.starting_after = c.starting_after;
    ListIterator it = client.ListAll(params);
    std::vector<std::string> seen;
    while (it.Next() && seen.size() < 100) seen.push_back(it.FileUpload().ID);
    EXPECT_THAT(seen, ElementsAreArray(c.seen));
    EXPECT_THAT(it.err(), StatusIs(StatusCode::kDataLoss, HasSubstr("came a second time")));
    EXPECT_FALSE(it.Next());
    EXPECT_EQ(server.requests().size() - before, c.requests);
    before = server.requests().size();
  }
}

}  // namespace
}  // namespace tolvex::fileupload
