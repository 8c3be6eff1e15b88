// The backend registry: one backend per kind, and the base-URL overrides.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/registry.h"
#include "testing_util/scoped_env.h"
#include "tolvex/tolvex.h"
#include "tolvex/transport.h"

namespace tolvex {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_util::ScopedEnv;

// The registry outlives a single test, so the size check holds only while nothing else in this
// process has asked for these kinds before.
TEST(RegistryTest, KindsGetTheirBaseURLOnceAndKeepIt) {
  struct Case {
    std::string kind;
    std::string url;
  };
  const Case cases[] = {
      {"api", "https://api.tolvex.com/v1"},
      {"uploads", "https://uploads.tolvex.com/v1"},
      {"API", ""},  // kinds compare by bytes, so case counts
      {"word", ""},
      {"", ""},
  };
  // GetBackend keeps the URL found at the first lookup, so both overrides must be out of the way
  // before the loop starts, or the default URLs expected above would not appear.
  ScopedEnv api("TOLVEX_API_URL", nullptr);
  ScopedEnv uploads("TOLVEX_UPLOADS_URL", nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Taken afresh for each row: two lookups of a kind must add one entry between them, even for
    // an unknown or empty kind, whose URL is empty. "API" adds its own entry although "api" is
    // already there.
    const size_t before = internal::backends.size();
    const std::shared_ptr<Backend> first = GetBackend(c.kind);
    const std::shared_ptr<Backend> second = GetBackend(c.kind);
    EXPECT_EQ(first, second);
    EXPECT_EQ(internal::backends.size(), before + 1);
    const auto* config = dynamic_cast<const BackendConfiguration*>(first.get());
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->Type, c.kind);
    EXPECT_EQ(config->URL, c.url);
    EXPECT_EQ(config->HTTPClient, internal::httpClient);
  }
}

// The environment's override and `NewBackend` check a base URL alike.
TEST(RegistryTest, BaseURLOverrides) {
  struct Case {
    const char* value;
    std::string url;     // empty when refused
    std::string reason;  // part of the error when refused
  };
  const Case cases[] = {
      {"http://127.0.0.1:12111/v1", "http://127.0.0.1:12111/v1", ""},
      {"http://localhost:8080/v1/", "http://localhost:8080/v1", ""},  // trailing slash dropped
      {"http://127.9.8.7/v1", "http://127.9.8.7/v1", ""},             // all of 127.0.0.0/8
      {"http://[::1]:9/v1", "http://[::1]:9/v1", ""},
      {"https://files.example.test/v1", "https://files.example.test/v1", ""},
      {"http://files.example.test/v1", "", "plain http is allowed only for loopback hosts"},
      {"http://128.0.0.1/v1", "", "plain http is allowed only for loopback hosts"},
      {"ftp://127.0.0.1/v1", "", "the scheme must be https"},
      {"not a url", "", "not a valid absolute URL"},
      {"https://user:pw@files.example.test/v1", "", "must not carry credentials"},
      {"https://files.example.test/v1?x=1", "", "must not carry a query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedEnv env("TOLVEX_UPLOADS_URL", c.value);
    // Built directly, because GetBackend would hand back the same "uploads" backend for every row
    // and never see the new value.
    const auto config = internal::MakeBackend("uploads");
    // Covers refused rows too: their `url` is empty, so a refused override must not fall back to
    // the default URL.
    EXPECT_EQ(config->URL, c.url);
    if (c.reason.empty()) {
      EXPECT_TRUE(config->url_err.ok());
      continue;
    }
    EXPECT_THAT(config->url_err.Text(), StartsWith("TOLVEX_UPLOADS_URL is refused: "));
    EXPECT_THAT(config->url_err.Text(), HasSubstr(c.reason));
    // "pw" is the password in the credentials row; an error text must not echo it.
    EXPECT_THAT(config->url_err.Text(), Not(HasSubstr("pw")));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto made = std::dynamic_pointer_cast<BackendConfiguration>(NewBackend(c.value));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->HTTPClient, DefaultTransport());
    if (c.reason.empty()) {
      EXPECT_EQ(made->URL, c.url);
      EXPECT_TRUE(made->url_err.ok());
      continue;
    }
    EXPECT_THAT(made->url_err.Text(), StartsWith("the base URL is refused: "));
    EXPECT_THAT(made->url_err.Text(), HasSubstr(c.reason));
    EXPECT_THAT(made->url_err.Text(), Not(HasSubstr("pw")));
  }
}

TEST(RegistryTest, ThreadsMakingTheSameKindAtOnceGetOneBackend) {
  constexpr int kThreads = 4, kKinds = 20;
  // Sized before the threads start, so each appends to its own inner vector without a lock and the
  // outer one never reallocates.
  std::vector<std::vector<std::shared_ptr<Backend>>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&got, t] {
      // Every thread walks the kinds in the same order, which makes them likely to meet on a kind
      // not yet registered.
      for (int k = 0; k < kKinds; ++k) got[t].push_back(GetBackend("race-" + std::to_string(k)));
    });
  }
  for (std::thread& t : threads) t.join();
  // Compares the pointers one by one: all 20 must match those of thread 0, so a kind built twice
  // and handed out both times fails here.
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[t], got[0]);
}

}  // namespace
}  // namespace tolvex
