/*
 * Collects log lines in memory through a sink that refers to the object. The sink is global, so a
 * second capture takes the lines away from the first, and destroying either one sends them back to
 * standard error.
 */
#include "testing_util/log_capture.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "tolvex/tolvex.h"

namespace tolvex::testing_util {

LogCapture::LogCapture() {
  SetLogSink([this](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() { SetLogSink(nullptr); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::messages() const {
  static const RE2 kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  for (const std::string& line : lines()) {
    // `Consume` advances `rest` only on a match, so a line without the prefix is kept whole.
    re2::StringPiece rest(line);
    EXPECT_TRUE(RE2::Consume(&rest, kPrefix)) << "no date prefix: " << line;
    out.emplace_back(rest.data(), rest.size());
  }
  return out;
}

std::string LogCapture::text() const {
  std::string out;
  for (const std::string& line : lines()) out += line;
  return out;
}

}  // namespace tolvex::testing_util
