// The chaos run behind scripts/chaos: many threads upload through the library
// while scripted faults hit a share of the emulator's requests, then every
// record in the emulator is read back and matched against what the calls
// returned.
//
//   chaos BASE_URL CALLS THREADS RETRIES FAULT_RATE
//
// BASE_URL is the emulator's ("http://127.0.0.1:PORT"); the key comes from
// TOLVEX_KEY. Each call uploads a file of its own (its name and its bytes say
// which call made it), so that a duplicate, a lost record and an orphan can
// be told apart. Before a call, with probability FAULT_RATE, one fault is
// scripted for the next POST: stored then dropped, a 503 that asks for a
// retry, a delay past the client's time limit, or a dropped connection. The
// figures go to standard output as one JSON object.

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolvex/fileupload.h"
#include "tolvex/fileupload/client.h"
#include "tolvex/tolvex.h"
#include "tolvex/transport.h"

namespace {

using Clock = std::chrono::steady_clock;

// The client's limit of one attempt; the delay fault outlasts it.
constexpr auto kAttemptLimit = std::chrono::milliseconds(1000);

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "chaos: %s\n", why.c_str());
  std::exit(1);
}

std::string Content(const std::string& name) {
  std::string out = "%PDF-1.4\n% " + name + "\n";
  out.resize(1024, '.');
  return out;
}

struct Outcome {
  std::string name;
  std::string id;  // empty when the call failed
  tolvex::StatusCode code = tolvex::StatusCode::kOk;
  double seconds = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) Fail("usage: chaos BASE_URL CALLS THREADS RETRIES FAULT_RATE");
  const std::string base = argv[1];
  const int calls = std::atoi(argv[2]);
  const int threads = std::atoi(argv[3]);
  const int retries = std::atoi(argv[4]);
  const double fault_rate = std::atof(argv[5]);
  const char* key = std::getenv("TOLVEX_KEY");
  if (key == nullptr || *key == '\0') Fail("set TOLVEX_KEY");

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tolvex-chaos-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  std::atomic<long> retry_lines{0};
  const bool verbose = std::getenv("CHAOS_VERBOSE") != nullptr;
  tolvex::SetLogSink([&](std::string_view line) {
    if (line.find("Retrying request") != std::string_view::npos) ++retry_lines;
    if (verbose) std::fwrite(line.data(), 1, line.size(), stderr);
  });

  tolvex::TransportOptions transport;
  transport.timeout = kAttemptLimit;
  tolvex::fileupload::Client client{
      std::make_shared<tolvex::BackendConfiguration>("uploads", base + "/v1",
                                                     tolvex::NewCurlTransport(transport)),
      key};
  client.max_network_retries = retries;

  const nlohmann::json faults[] = {
      {{"method", "POST"}, {"path", "/v1/files"}, {"action", "store_then_drop"}},
      {{"method", "POST"},
       {"path", "/v1/files"},
       {"action", "status"},
       {"status", 503},
       {"should_retry", true}},
      {{"method", "POST"}, {"path", "/v1/files"}, {"action", "delay"}, {"ms", 1500}},
      {{"method", "POST"}, {"path", "/v1/files"}, {"action", "close"}},
  };
  std::atomic<long> faults_scripted{0};

  std::vector<Outcome> outcomes(static_cast<size_t>(calls));
  std::atomic<int> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t) * 7919u + 17u);
      std::uniform_real_distribution<double> coin(0, 1);
      httplib::Client admin(base);
      for (int i; (i = next.fetch_add(1)) < calls;) {
        Outcome& out = outcomes[static_cast<size_t>(i)];
        out.name = "chaos-" + std::to_string(i) + ".pdf";
        const std::filesystem::path path = dir / out.name;
        std::ofstream(path, std::ios::binary) << Content(out.name);
        if (coin(random) < fault_rate) {
          const nlohmann::json& fault = faults[random() % std::size(faults)];
          if (auto res = admin.Post("/__admin/faults", fault.dump(), "application/json");
              !res || res->status != 200) {
            Fail("the emulator refused a fault: " + (res ? res->body : std::string("no answer")));
          }
          ++faults_scripted;
        }
        tolvex::Result<tolvex::File> file = tolvex::File::Open(path.string());
        if (!file.ok()) Fail(file.err.Text());
        tolvex::FileUploadParams params;
        params.Purpose = "dispute_evidence";
        params.File = &*file.value;
        const auto began = Clock::now();
        const tolvex::Result<tolvex::FileUpload> got = client.New(&params);
        out.seconds = std::chrono::duration<double>(Clock::now() - began).count();
        out.code = got.err.code();
        if (got.ok()) out.id = got.value->ID;
        std::filesystem::remove(path);
      }
    });
  }
  for (std::thread& w : workers) w.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  // Let faults that outlive their call (a delayed upload) finish before the
  // store is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));

  // Every record in the emulator, page by page.
  httplib::Client api(base);
  api.set_basic_auth(key, "");
  std::map<std::string, std::vector<std::string>> ids_by_name;
  std::map<std::string, std::string> name_by_id;
  for (std::string after;;) {
    std::string path = "/v1/files?limit=100";
    if (!after.empty()) path += "&starting_after=" + after;
    auto res = api.Get(path);
    if (!res || res->status != 200) Fail("listing failed");
    const nlohmann::json page = nlohmann::json::parse(res->body);
    for (const nlohmann::json& record : page["data"]) {
      const std::string id = record["id"], name = record.value("filename", "");
      ids_by_name[name].push_back(id);
      name_by_id[id] = name;
      after = id;
    }
    if (!page["has_more"].get<bool>()) break;
  }

  long ok = 0, failed = 0, duplicates = 0, lost = 0, mismatched = 0, orphaned = 0;
  double slowest = 0;
  std::map<std::string, long> failed_by_kind;
  for (const Outcome& o : outcomes) {
    slowest = std::max(slowest, o.seconds);
    const auto stored = ids_by_name.find(o.name);
    const size_t copies = stored == ids_by_name.end() ? 0 : stored->second.size();
    if (copies > 1) duplicates += static_cast<long>(copies - 1);
    if (o.id.empty()) {
      ++failed;
      ++failed_by_kind[std::string(tolvex::StatusCodeToString(o.code))];
      if (copies > 0) ++orphaned;  // stored although the call reported failure
      continue;
    }
    ++ok;
    if (name_by_id.count(o.id) == 0 || name_by_id[o.id] != o.name) {
      ++lost;
      continue;
    }
    auto res = api.Get("/v1/files/" + o.id + "/contents");
    if (!res || res->status != 200 || res->body != Content(o.name)) ++mismatched;
  }
  std::filesystem::remove_all(dir);

  nlohmann::json report = {
      {"calls", calls},
      {"threads", threads},
      {"retries", retries},
      {"fault_rate", fault_rate},
      {"faults_scripted", faults_scripted.load()},
      {"retry_lines", retry_lines.load()},
      {"ok", ok},
      {"failed", failed},
      {"failed_by_kind", failed_by_kind},
      {"records", name_by_id.size()},
      {"duplicates", duplicates},
      {"lost", lost},
      {"mismatched", mismatched},
      {"orphaned", orphaned},
      {"seconds", elapsed},
      {"slowest_call_s", slowest},
  };
  std::printf("%s\n", report.dump().c_str());
  return duplicates == 0 && lost == 0 && mismatched == 0 ? 0 : 3;
}
