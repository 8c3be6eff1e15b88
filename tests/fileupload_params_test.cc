// File upload parameters and their multipart body.

#include "tolvex/fileupload_params.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "internal/random.h"
#include "internal/upload_body.h"
#include "testing_util/log_capture.h"
#include "testing_util/loopback_server.h"
#include "testing_util/temp_dir.h"
#include "tests/fixed_boundary.h"
#include "tolvex/fileupload/client.h"
#include "tolvex/transport.h"

namespace tolvex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing_util::FixedBoundary;
using testing_util::kFixedBoundary;
using testing_util::MustOpen;
using testing_util::TempDir;

// Reports failure by returning 0, where CountingBytes returns 1 for success, and leaves the buffer
// as it was.
int FailingBytes(unsigned char*, int) { return 0; }

// Runs AppendDetails on an empty buffer and returns what it wrote. The check is non-fatal, so
// after an error the caller still gets the partial body to compare, and *boundary becomes "" if no
// value came back. Tests that expect an error call AppendDetails themselves.
std::string Body(const FileUploadParams& params, std::string* boundary = nullptr) {
  std::string body;
  Result<std::string> b = params.AppendDetails(&body);
  EXPECT_TRUE(b.err.ok()) << b.err.Text();
  if (boundary != nullptr) *boundary = b.value.value_or("");
  return body;
}

std::string PdfBytes() {
  std::string bytes = "%PDF-1.4\r\n\0binary\xff\xfe\n--not-a-boundary\r\n";
  bytes.push_back('\0');
  return bytes;
}

TEST(AppendDetailsTest, PurposeAndFileGiveTheExampleByteForByte) {
  FixedBoundary fixed;
  TempDir dir;
  const std::string content = PdfBytes();
  File file = MustOpen(dir.Write("test_data.pdf", content));
  FileUploadParams params;
  params.Purpose = "dispute_evidence";
  params.File = &file;
  std::string boundary;
  const std::string body = Body(params, &boundary);
  EXPECT_EQ(boundary, kFixedBoundary);
  const std::string b = kFixedBoundary;
  // Spells out the whole layout. The first delimiter has no line break before it, each later one
  // starts on a new line, the purpose comes before the file, and only the file part has a
  // Content-Type. The last delimiter carries two more dashes and a final line break.
  EXPECT_EQ(body,
            "--" + b + "\r\n" +
                "Content-Disposition: form-data; name=\"purpose\"\r\n"
                "\r\n"
                "dispute_evidence\r\n"
                "--" +
                b + "\r\n" +
                "Content-Disposition: form-data; name=\"file\"; filename=\"test_data.pdf\"\r\n"
                "Content-Type: application/octet-stream\r\n"
                "\r\n" +
                content + "\r\n" + "--" + b + "--\r\n");
}

TEST(AppendDetailsTest, AppendsAfterWhatTheBufferHeld) {
  FixedBoundary fixed;
  FileUploadParams params;
  std::string body = "kept";
  ASSERT_TRUE(params.AppendDetails(&body).err.ok());
  // The closing delimiter brings its own leading line break even when no part precedes it, so
  // "kept" is followed by CRLF, then "--", the boundary, "--" and CRLF. The bytes already in the
  // buffer are neither cleared nor changed.
  EXPECT_EQ(body, std::string("kept\r\n--") + kFixedBoundary + "--\r\n");
}

TEST(AppendDetailsTest, MissingOrEmptyPiecesAreLeftOutOrEmpty) {
  FixedBoundary fixed;
  TempDir dir;
  const std::string b = kFixedBoundary;
  struct Case {
    std::string purpose;
    std::optional<std::string> file_name;  // none: no file
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      // No purpose: the body starts with the file part.
      {"", "a.bin", "xyz",
       "--" + b + "\r\n" +
           "Content-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
           "Content-Type: application/octet-stream\r\n"
           "\r\n"
           "xyz\r\n"
           "--" +
           b + "--\r\n"},
      {"identity_document", std::nullopt, "",
       "--" + b + "\r\n" +
           "Content-Disposition: form-data; name=\"purpose\"\r\n"
           "\r\n"
           "identity_document\r\n"
           "--" +
           b + "--\r\n"},
      // An empty file still gets its part, with no content.
      {"", "empty.pdf", "",
       "--" + b + "\r\n" +
           "Content-Disposition: form-data; name=\"file\"; filename=\"empty.pdf\"\r\n"
           "Content-Type: application/octet-stream\r\n"
           "\r\n"
           "\r\n--" +
           b + "--\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.purpose + " / " + c.file_name.value_or("no file"));
    // Declared outside the if because params.File is a plain pointer: the File has to stay alive
    // until Body has read it. It stays empty, and params.File unset, in the case without a file
    // name.
    std::optional<File> file;
    FileUploadParams params;
    params.Purpose = c.purpose;
    if (c.file_name) {
      file = MustOpen(dir.Write(*c.file_name, c.content));
      params.File = &*file;
    }
    EXPECT_EQ(Body(params), c.want);
  }
}

TEST(AppendDetailsTest, NeitherPurposeNorFileIsTheClosingDelimiterAlone) {
  FixedBoundary fixed;
  // The parameters are const here, so AppendDetails has to work without changing the record's own
  // members.
  const FileUploadParams params;
  std::string body;
  Result<std::string> boundary = params.AppendDetails(&body);
  ASSERT_TRUE(boundary.err.ok());
  EXPECT_EQ(*boundary.value, kFixedBoundary);
  EXPECT_EQ(body, std::string("\r\n--") + kFixedBoundary + "--\r\n");
}

TEST(AppendDetailsTest, FileAlreadyReadToItsEndStillGetsItsPart) {
  FixedBoundary fixed;
  TempDir dir;
  File file = MustOpen(dir.Write("read.pdf", "abc"));
  char buf[8];
  // Asks for 8 bytes of a 3-byte file, which leaves the position at the end with nothing more to
  // send.
  Result<size_t> got = file.Read(buf, sizeof buf);
  ASSERT_TRUE(got.err.ok());
  ASSERT_EQ(*got.value, 3u);
  FileUploadParams params;
  params.File = &file;
  // Three line breaks in a row: the first ends the Content-Type line, the second is the blank line
  // that ends the head, and the third belongs to the next delimiter. No content lies between the
  // last two.
  EXPECT_THAT(Body(params), HasSubstr("filename=\"read.pdf\"\r\nContent-Type: "
                                      "application/octet-stream\r\n\r\n\r\n--"));
}

TEST(AppendDetailsTest, FileIsSentFromItsCurrentPositionAndLeftOpenAtItsEnd) {
  FixedBoundary fixed;
  TempDir dir;
  File file = MustOpen(dir.Write("pos.pdf", "0123456789"));
  char buf[4];
  // Takes "0123" off the front, so the copy has to start at offset 4 and send the six bytes
  // "456789".
  ASSERT_EQ(*file.Read(buf, 4).value, 4u);
  FileUploadParams params;
  params.File = &file;
  // The blank line before and the delimiter after pin both ends of the content: a copy that
  // rewound to the start would put "0123" in between and fail.
  EXPECT_THAT(Body(params), HasSubstr("\r\n\r\n456789\r\n--"));
  // Still open, at its end.
  Result<size_t> more = file.Read(buf, sizeof buf);
  ASSERT_TRUE(more.err.ok()) << more.err.Text();
  EXPECT_EQ(*more.value, 0u);
}

TEST(AppendDetailsTest, FileNameIsTheLastElementOfThePath) {
  FixedBoundary fixed;
  TempDir dir;
  File file = MustOpen(dir.Write("docs/sub/test_data.pdf", "x"));
  FileUploadParams params;
  params.File = &file;
  EXPECT_THAT(Body(params), HasSubstr("; filename=\"test_data.pdf\"\r\n"));
}

TEST(AppendDetailsTest, QuotesBackslashesAndLineBreaksInTheNameAreEscaped) {
  FixedBoundary fixed;
  TempDir dir;
  // The name has to be one path element to reach the header whole, hence text_html: a slash in it
  // would make everything before the slash a directory.
  File file = MustOpen(dir.Write("a\"b\\c\r\nContent-Type: text_html\r\n\r\nd.pdf", "x"));
  FileUploadParams params;
  params.File = &file;
  const std::string body = Body(params);
  EXPECT_THAT(
      body, HasSubstr("; filename=\"a\\\"b\\\\c%0D%0AContent-Type: text_html%0D%0A%0D%0Ad.pdf\"\r\n"
                      "Content-Type: application/octet-stream\r\n\r\nx\r\n"));
  // No line of the head was injected: exactly one Content-Type line.
  size_t count = 0;
  // Counts only occurrences that follow a real line break. The text inside the file name follows
  // %0D%0A instead, so it does not match, and the one match is the part's own header line.
  for (size_t at = body.find("\r\nContent-Type:"); at != std::string::npos;
       at = body.find("\r\nContent-Type:", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u);
}

// Checks the step from path to header text on bare strings, so that an empty path or one made of
// separators needs no file on disk. The last element is picked first and then escaped: quotes and
// backslashes get a backslash in front, CR and LF become %0D and %0A, and other bytes, UTF-8 ones
// included, pass through.
TEST(QuotedFileNameTest, Table) {
  struct Row {
    std::string path;
    std::string want;
  };
  const Row rows[] = {
      {"test_data.pdf", "test_data.pdf"},
      {"docs/sub/test_data.pdf", "test_data.pdf"},
      {"/abs/x.pdf", "x.pdf"},
      {"dir/", "dir"},  // separators at the end are dropped first
      {"dir///", "dir"},
      {"", "."},   // an empty path
      {"/", "/"},  // only separators
      {"///", "/"},
      {"./a", "a"},
      {"..", ".."},
      {"a\\b", "a\\\\b"},  // a backslash is no separator here, and is doubled
      {"q\"q", "q\\\"q"},
      {"cr\rlf\n", "cr%0Dlf%0A"},  // mended: no line break can end the header
      {"%0D", "%0D"},              // a percent sign stays as it is
      {"ünï cödé.pdf", "ünï cödé.pdf"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(internal::QuotedFileName(row.path), row.want) << "path " << row.path;
  }
}

// Sets no FixedBoundary, so the boundaries come from the default random source.
TEST(AppendDetailsTest, TwoCallsGiveTwoFreshBoundaries) {
  const FileUploadParams params;
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    std::string body;
    Result<std::string> b = params.AppendDetails(&body);
    ASSERT_TRUE(b.err.ok());
    // Sixty hex digits are 30 random bytes at two digits each, the same length as the fixed
    // boundary.
    EXPECT_THAT(*b.value, MatchesRegex("[0-9a-f]{60}"));
    EXPECT_EQ(body, "\r\n--" + *b.value + "--\r\n");
    seen.insert(*b.value);
  }
  EXPECT_EQ(seen.size(), 2u);
}

TEST(AppendDetailsTest, ForkedChildNeverRepeatsItsParentsBoundary) {
  // The parent has random bytes drawn ahead; a child that inherited them
  // would send the parent's next boundary.
  const std::string before = tolvex::internal::NewBoundary().value.value_or("");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string b = tolvex::internal::NewBoundary().value.value_or("");
    _exit(::write(fds[1], b.data(), b.size()) == static_cast<ssize_t>(b.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  const std::string parent = tolvex::internal::NewBoundary().value.value_or("");
  std::string from_child(60, '\0');
  EXPECT_EQ(::read(fds[0], from_child.data(), from_child.size()), 60);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(from_child, parent);
  EXPECT_NE(from_child, before);
}

TEST(AppendDetailsTest, ExpansionsAndMetadataNeverAppearInTheBody) {
  FixedBoundary fixed;
  TempDir dir;
  File file = MustOpen(dir.Write("f.pdf", "data"));
  FileUploadParams with, without;
  with.Purpose = without.Purpose = "dispute_evidence";
  // All three strings contain "marker", so a single search covers the expansion, the metadata key
  // and the metadata value.
  with.Expand("expansion_marker");
  with.AddMeta("meta_key_marker", "meta_value_marker");
  with.File = &file;
  const std::string body = Body(with);
  EXPECT_EQ(body.find("marker"), std::string::npos);
  EXPECT_EQ(body.find("expand"), std::string::npos);
  EXPECT_EQ(body.find("metadata"), std::string::npos);
  // The first File now stands at its end and would send empty content. Opening the same path again
  // starts at offset 0 and keeps the same filename in the header, so the two bodies can be
  // compared whole.
  File again = MustOpen(file.name());
  without.File = &again;
  EXPECT_EQ(body, Body(without));
}

TEST(AppendDetailsTest, LargeFileIsCopiedWholeInOneAllocation) {
  FixedBoundary fixed;
  TempDir dir;
  for (const size_t size : {
           size_t{5} * 1024 * 1024 + 123,
           // Many of the copy's pieces.
           size_t{40} * 1024 * 1024 + 123,
       }) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    // The i * 7 term alone repeats every 256 bytes, which would make all 4096-byte blocks alike.
    // Adding i / 4096 shifts each block by one from its neighbour, so a skipped, repeated or
    // swapped neighbouring block shows up.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
    File file = MustOpen(dir.Write("big.bin", content));
    FileUploadParams params;
    params.File = &file;
    std::string body;
    ASSERT_TRUE(params.AppendDetails(&body).err.ok());
    const std::string head = "\r\n\r\n";
    // With no purpose the file part comes first, so the first blank line in the body is the end of
    // its head and the content starts right after it.
    const size_t start = body.find(head) + head.size();
    // The 8 counts the bytes around the closing boundary: "\r\n--" before it and "--\r\n" after
    // it, four each.
    ASSERT_EQ(body.size() - start, content.size() + std::strlen(kFixedBoundary) + 8);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary content.
    EXPECT_TRUE(body.compare(start, content.size(), content) == 0);
    // Reserved once for the known size: no doubling.
    EXPECT_LT(body.capacity(), body.size() + 4096);
  }
}

TEST(AppendDetailsTest, FileOfUnknownSizeIsCopiedWhole) {
  FixedBoundary fixed;
  TempDir dir;
  const std::string fifo = dir.path() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Far more than a pipe holds at once, so the content arrives over many reads while the writer
  // waits for room.
  std::string content(3 * 1024 * 1024 + 5, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  // Opening a FIFO blocks until the other end is opened too, so the writer needs its own thread;
  // on one thread the first open would wait forever. The stream closes at the end of the
  // statement, and that is what gives the reader its end of file. The thread uses content by
  // reference and is joined before content goes out of scope.
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << content; });
  File file = MustOpen(fifo);
  EXPECT_FALSE(file.Remaining().has_value());
  FileUploadParams params;
  params.File = &file;
  const std::string body = Body(params);
  writer.join();
  const std::string b = kFixedBoundary;
  EXPECT_EQ(body, "--" + b + "\r\n" +
                      "Content-Disposition: form-data; name=\"file\"; filename=\"pipe\"\r\n"
                      "Content-Type: application/octet-stream\r\n\r\n" +
                      content + "\r\n--" + b + "--\r\n");
}

// A file that grows after its size was taken is copied to its end: the read
// after the expected end finds the rest.
TEST(AppendDetailsTest, FileThatGrowsWhileItIsReadIsCopiedWhole) {
  TempDir dir;
  const std::string path = dir.Write("grows.bin", "first part,");
  File file = MustOpen(path);
  FileUploadParams params;
  params.File = &file;
  bool grown = false;
  internal::SetUploadReadHookForTesting([&](int64_t) {
    if (!grown) std::ofstream(path, std::ios::binary | std::ios::app) << " then more";
    grown = true;
  });
  std::string body;
  Result<std::string> boundary = params.AppendDetails(&body);
  internal::SetUploadReadHookForTesting(nullptr);
  ASSERT_TRUE(boundary.err.ok()) << boundary.err;
  EXPECT_THAT(body, HasSubstr("\r\n\r\nfirst part, then more\r\n--" + *boundary.value + "--\r\n"));
}

TEST(AppendDetailsTest, KernelFileIsCopiedWhole) {
  // /proc files report a size of 0 and hold more: they count as files of
  // unknown size.
  File file = MustOpen("/proc/self/cmdline");
  EXPECT_FALSE(file.Remaining().has_value());
  // A second, separate handle, so reading the expected bytes does not move the position of the
  // File under test.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An empty expectation would also match a body whose file content had been lost.
  ASSERT_FALSE(want.empty());
  FileUploadParams params;
  params.File = &file;
  std::string boundary;
  const std::string body = Body(params, &boundary);
  EXPECT_THAT(body, HasSubstr("\r\n\r\n" + want + "\r\n--" + boundary + "--\r\n"));
}

TEST(AppendDetailsTest, ReadErrorReturnsItWithNoBoundaryAndKeepsWhatWasWritten) {
  FixedBoundary fixed;
  TempDir dir;
  File file = MustOpen(dir.path());  // a directory opens, but does not read
  FileUploadParams params;
  params.Purpose = "dispute_evidence";
  params.File = &file;
  std::string body;
  Result<std::string> b = params.AppendDetails(&body);
  EXPECT_FALSE(b.err.ok());
  // The text names the operation, the path and the cause.
  EXPECT_EQ(b.err.Text(), "read " + dir.path() + ": is a directory");
  // The failure is local, so no API error hangs on it.
  EXPECT_EQ(b.err.api_error(), nullptr);
  // The value is present but empty; an absent one would give "?".
  EXPECT_EQ(b.value.value_or("?"), "");
  const std::string bd = kFixedBoundary;
  EXPECT_THAT(body, StartsWith("--" + bd + "\r\n"));
  // The buffer is not rolled back: it keeps the purpose part and the head of the file part, and
  // stops where the content would begin, with no closing delimiter. A caller must not send it
  // after an error.
  EXPECT_THAT(body, ::testing::EndsWith("application/octet-stream\r\n\r\n"));
}

TEST(AppendDetailsTest, FileTooLargeForMemoryIsAnErrorNotAnException) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stops the process on a request this large";
#endif
  {
    // With overcommit always granted the reservation would succeed, and the
    // copy would fill memory with the file's zeros.
    std::ifstream mode("/proc/sys/vm/overcommit_memory");
    int value = -1;
    // Mode 1 grants every reservation. An unreadable setting skips the test as well, since the
    // outcome could not be foreseen.
    if (!(mode >> value) || value == 1) GTEST_SKIP() << "overcommit is always granted here";
  }
  TempDir dir;
  const std::string path = dir.Write("sparse.bin", "");
  // 2^43 bytes are 8 TiB. Extending by truncate sets the length without writing data, so the file
  // takes almost no disk space; a file system that refuses the length skips the test.
  if (::truncate(path.c_str(), int64_t{1} << 43) != 0) GTEST_SKIP() << "no 8 TiB sparse file here";
  File file = MustOpen(path);
  FileUploadParams params;
  params.File = &file;
  std::string body;
  Result<std::string> b = params.AppendDetails(&body);
  EXPECT_EQ(b.err.Text(), "multipart body: too large to hold in memory");
  EXPECT_EQ(b.value.value_or("?"), "");
}

TEST(AppendDetailsTest, FailingRandomSourceIsAnErrorAndWritesNothing) {
  const internal::RandomSource old = internal::SetRandomSourceForTesting(&FailingBytes);
  std::string body = "kept";
  const FileUploadParams params;
  Result<std::string> b = params.AppendDetails(&body);
  internal::SetRandomSourceForTesting(old);
  EXPECT_EQ(b.err.code(), StatusCode::kUnknown);
  EXPECT_EQ(b.err.Text(), "the secure random source failed: no reason given");
  EXPECT_EQ(b.value.value_or("?"), "");
  EXPECT_EQ(body, "kept");
}

// The body as an independent parser reads it: cpp-httplib's multipart parser
// on the loopback server.
TEST(AppendDetailsTest, ServerParsesTheBodyBack) {
  testing_util::LogCapture quiet;
  testing_util::LoopbackServer server;
  fileupload::Client client{
      std::make_shared<BackendConfiguration>("uploads", server.url() + "/v1", NewCurlTransport()),
      "sk_test"};
  TempDir dir;
  const std::string content = PdfBytes();
  struct Case {
    std::string purpose;
    std::optional<std::string> file;  // path under dir
    std::string want_filename;        // as the server's parser reads it
  };
  const Case cases[] = {
      {"dispute_evidence", "test_data.pdf", "test_data.pdf"},
      {"", "docs/sub/test_data.pdf", "test_data.pdf"},
      {"dispute_evidence", std::nullopt, ""},
      {"", std::nullopt, ""},
      // The parser does not undo the backslash escapes; the line breaks stay
      // inside the one header line.
      {"p", "q\"u\\o\r\nte.pdf", "q\\\"u\\\\o%0D%0Ate.pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.purpose + " " + c.file.value_or("(no file)"));
    FileUploadParams params;
    params.Purpose = c.purpose;
    std::optional<File> file;
    if (c.file) {
      file.emplace(MustOpen(dir.Write(*c.file, content)));
      params.File = &*file;
    }
    // The server keeps the requests of all earlier cases, so each round checks that exactly one
    // was added and looks at the last.
    const size_t before = server.requests().size();
    Result<FileUpload> got = client.New(&params);
    ASSERT_TRUE(got.err.ok()) << got.err.Text();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const testing_util::ReceivedRequest& req = requests.back();
    EXPECT_THAT(req.Header("Content-Type").value_or(""),
                MatchesRegex("multipart/form-data; boundary=[0-9a-f]{60}"));
    // Builds the expected parts in the order they are sent, purpose before file. With neither, the
    // list is empty and the server must still accept the lone closing delimiter.
    std::vector<testing_util::ReceivedPart> want;
    if (!c.purpose.empty()) want.push_back({"purpose", "", "", c.purpose});
    if (c.file) want.push_back({"file", c.want_filename, "application/octet-stream", content});
    // Fatal on purpose: the loop below indexes req.parts by the length of want.
    ASSERT_EQ(req.parts.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(req.parts[i].name, want[i].name);
      EXPECT_EQ(req.parts[i].filename, want[i].filename);
      EXPECT_EQ(req.parts[i].content_type, want[i].content_type);
      EXPECT_EQ(req.parts[i].content, want[i].content);
    }
  }
}

}  // namespace
}  // namespace tolvex
