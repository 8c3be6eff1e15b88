// Unit-tests code of your own that calls a `fileupload::Client`, with the
// gmock double of its backend: no network, no key, no emulator.
//
//   find_package(tolvex 3.0 REQUIRED COMPONENTS testing)
//   target_link_libraries(mock_client_test PRIVATE tolvex::testing GTest::gmock_main)

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tolvex/fileupload/client.h"
#include "tolvex/testing/mock_backend.h"

// The code under test: uploads a receipt, and says what happened in a line.
std::string ArchiveReceipt(const tolvex::fileupload::Client& client, const std::string& path) {
  auto upload = client.UploadFile(path, "dispute_evidence");
  if (!upload) return "not archived: " + upload.status().Text();
  return "archived as " + upload->ID;
}

namespace {

using ::testing::_;
using ::testing::HasSubstr;
using ::testing::Return;

class ArchiveReceiptTest : public ::testing::Test {
 protected:
  ArchiveReceiptTest() { std::ofstream(path_) << "%PDF-1.4 a receipt"; }
  ~ArchiveReceiptTest() override { std::filesystem::remove(path_); }

  std::shared_ptr<tolvex::testing::MockBackend> backend_ =
      std::make_shared<tolvex::testing::MockBackend>();
  tolvex::fileupload::Client client_{.B = backend_, .Key = "sk_test_unit"};
  std::string path_ = ::testing::TempDir() + "receipt.pdf";
};

TEST_F(ArchiveReceiptTest, NamesTheStoredFile) {
  // A small file goes out whole, in one multipart body with the key given.
  EXPECT_CALL(*backend_, CallMultipart("POST", "/files", "sk_test_unit", _,
                                       HasSubstr("%PDF-1.4 a receipt"), _, _))
      .WillOnce(tolvex::testing::DecodeInto(R"({"id":"file_123","size":18})"));
  EXPECT_EQ(ArchiveReceipt(client_, path_), "archived as file_123");
}

TEST_F(ArchiveReceiptTest, ReportsARefusal) {
  const tolvex::Error refusal{.Type = "invalid_request_error",
                              .Msg = "The file is empty.",
                              .Code = "parameter_invalid_empty",
                              .Param = "file",
                              .HTTPStatusCode = 400};
  EXPECT_CALL(*backend_, CallMultipart).WillOnce(Return(tolvex::Status(refusal)));
  const std::string said = ArchiveReceipt(client_, path_);
  EXPECT_THAT(said, HasSubstr("not archived: "));
  EXPECT_THAT(said, HasSubstr("The file is empty."));
}

TEST_F(ArchiveReceiptTest, SendsNothingForAMissingFile) {
  EXPECT_CALL(*backend_, CallMultipart).Times(0);
  EXPECT_THAT(ArchiveReceipt(client_, path_ + ".missing"), HasSubstr("no such file"));
}

}  // namespace
