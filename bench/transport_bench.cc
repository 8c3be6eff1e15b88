// The per-request work of the transport core and the record, without a
// network: form encoding, request construction, the file upload record's
// decoding, the text of an API error, and a whole `Do` over a transport that
// answers from memory.
//
//   build/bin/transport_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <string_view>

#include "tolvex/error.h"
#include "tolvex/fileupload.h"
#include "tolvex/tolvex.h"
#include "tolvex/transport.h"

namespace {

// What the service answers to an upload or a retrieval.
constexpr std::string_view kUploadJSON =
    R"({"id":"file_4Zq8uB1mR2xYc7KdLp0sNa3V","object":"file","created":1765782000,)"
    R"("size":734,"purpose":"dispute_evidence",)"
    R"("url":"http://127.0.0.1:12111/v1/files/file_4Zq8uB1mR2xYc7KdLp0sNa3V/contents",)"
    R"("filename":"test_data.pdf","mimetype":"application/pdf"})";

constexpr std::string_view kKey = "sk_test_bench_0000000000000000";

// Answers every request with the same status and body, as a warm connection
// would hand them over: the body is appended into the response afresh.
class CannedTransport final : public tolvex::Transport {
 public:
  CannedTransport(long status, std::string body) : status_(status), body_(std::move(body)) {}
  tolvex::Status RoundTrip(const tolvex::Request& req, tolvex::Response* resp) override {
    benchmark::DoNotOptimize(req.header.data());
    resp->status_code = status_;
    resp->body.append(body_);
    return tolvex::Status();
  }

 private:
  long status_;
  std::string body_;
};

// Log lines are formatted as usual but not written, so that the figure is the
// library's and not the terminal's.
void QuietLogs() {
  static const bool once = [] {
    tolvex::SetLogSink([](std::string_view line) { benchmark::DoNotOptimize(line.data()); });
    return true;
  }();
  benchmark::DoNotOptimize(once);
}

// 20 keys as a retrieval with expansions and metadata sends them: brackets,
// blanks and a few bytes beyond ASCII that the encoding escapes.
void BM_FormValuesEncode(benchmark::State& state) {
  tolvex::FormValues form;
  for (int i = 0; i < 18; ++i) {
    form.Add("metadata[order_" + std::to_string(i) + "]", "value " + std::to_string(i * 7919));
  }
  form.Add("expand[]", "links");
  form["expand[]"].push_back("customer");
  form.Add("description", "Évidence for dispute dp_123 & more");
  size_t bytes = 0;
  for (auto _ : state) {
    std::string encoded = form.Encode();
    bytes = encoded.size();
    benchmark::DoNotOptimize(encoded.data());
  }
  state.counters["keys"] = static_cast<double>(form.values().size());
  state.counters["encoded_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FormValuesEncode);

void BM_NewRequest(benchmark::State& state) {
  QuietLogs();
  const tolvex::BackendConfiguration config("uploads", "http://127.0.0.1:12111/v1", nullptr);
  for (auto _ : state) {
    tolvex::Result<tolvex::Request> req =
        config.NewRequest("GET", "/files/file_4Zq8uB1mR2xYc7KdLp0sNa3V", kKey,
                          "application/x-www-form-urlencoded", std::nullopt);
    benchmark::DoNotOptimize(req.value->url.data());
  }
}
BENCHMARK(BM_NewRequest);

void BM_UnmarshalJSON(benchmark::State& state) {
  for (auto _ : state) {
    tolvex::FileUpload upload;
    tolvex::Status err = upload.UnmarshalJSON(kUploadJSON);
    benchmark::DoNotOptimize(err.ok());
    benchmark::DoNotOptimize(upload.ID.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUploadJSON.size()));
}
BENCHMARK(BM_UnmarshalJSON);

// The bare identifier form, which takes the fallback after the object form
// fails.
void BM_UnmarshalJSONBareID(benchmark::State& state) {
  for (auto _ : state) {
    tolvex::FileUpload upload;
    tolvex::Status err = upload.UnmarshalJSON(R"("file_4Zq8uB1mR2xYc7KdLp0sNa3V")");
    benchmark::DoNotOptimize(err.ok());
    benchmark::DoNotOptimize(upload.ID.data());
  }
}
BENCHMARK(BM_UnmarshalJSONBareID);

void BM_ErrorText(benchmark::State& state) {
  tolvex::Error error;
  error.Type = "invalid_request_error";
  error.Code = "resource_missing";
  error.Param = "id";
  error.HTTPStatusCode = 404;
  // Row 1 is plain ASCII; row 2 carries characters that are escaped for HTML.
  error.Msg = state.range(0) == 0 ? "No such file upload: 'file_4Zq8uB1mR2xYc7KdLp0sNa3V'"
                                  : "Purpose <b>\"dispute & evidence\"</b> is not valid\n";
  for (auto _ : state) {
    std::string text = error.Text();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_ErrorText)->Arg(0)->Arg(1);

// A whole accepted call: request construction, the log line, the exchange
// over the canned transport, and the decoding into a record.
void BM_CallDecodeCanned(benchmark::State& state) {
  QuietLogs();
  const tolvex::BackendConfiguration config(
      "uploads", "http://127.0.0.1:12111/v1",
      std::make_shared<CannedTransport>(200, std::string(kUploadJSON)));
  for (auto _ : state) {
    tolvex::FileUpload upload;
    tolvex::Status err =
        config.Call("GET", "/files/file_4Zq8uB1mR2xYc7KdLp0sNa3V", kKey, nullptr, &upload);
    if (!err.ok()) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(upload.Size);
  }
}
BENCHMARK(BM_CallDecodeCanned);

// `Do` on a prepared request: the exchange and the decoding only.
void BM_DoCanned(benchmark::State& state) {
  QuietLogs();
  const tolvex::BackendConfiguration config(
      "uploads", "http://127.0.0.1:12111/v1",
      std::make_shared<CannedTransport>(200, std::string(kUploadJSON)));
  tolvex::Result<tolvex::Request> req =
      config.NewRequest("GET", "/files/file_4Zq8uB1mR2xYc7KdLp0sNa3V", kKey,
                        "application/x-www-form-urlencoded", std::nullopt);
  for (auto _ : state) {
    tolvex::FileUpload upload;
    tolvex::Status err = config.Do(*req.value, &upload);
    benchmark::DoNotOptimize(err.ok());
    benchmark::DoNotOptimize(upload.Size);
  }
}
BENCHMARK(BM_DoCanned);

// A refusal: the generic map, the `Error` and its log line.
void BM_DoCannedRefusal(benchmark::State& state) {
  QuietLogs();
  const tolvex::BackendConfiguration config(
      "uploads", "http://127.0.0.1:12111/v1",
      std::make_shared<CannedTransport>(
          404, R"({"error":{"type":"invalid_request_error","message":"No such file upload: )"
               R"('file_x'","code":"resource_missing","param":"id"}})"));
  tolvex::Result<tolvex::Request> req = config.NewRequest(
      "GET", "/files/file_x", kKey, "application/x-www-form-urlencoded", std::nullopt);
  for (auto _ : state) {
    tolvex::FileUpload upload;
    tolvex::Status err = config.Do(*req.value, &upload);
    benchmark::DoNotOptimize(err.api_error());
  }
}
BENCHMARK(BM_DoCannedRefusal);

}  // namespace
