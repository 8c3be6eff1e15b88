// The transport's reading of an answer, driven through
// BackendConfiguration::Do with a transport that returns the fuzzed status
// and body, and the text of Error values made from arbitrary bytes.
//
// A refusal whose body holds an "error" object must become an Error whose
// fields are that object's text members and whose text is compact JSON that
// parses back to the same fields; any other refusal must become a plain error
// holding the body exactly. Each outcome writes exactly the log lines the
// client promises, the body's control bytes escaped in them. An Error made
// from bytes that are not UTF-8 must still have a JSON text, with each bad
// byte read back as U+FFFD.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "internal/format.h"
#include "internal/redact.h"
#include "tolvex/fileupload.h"
#include "tolvex/tolvex.h"
#include "tolvex/transport.h"

namespace {

using tolvex::fuzz::ReplaceInvalidUTF8;
using tolvex::fuzz::ValidSequence;

class FixedTransport final : public tolvex::Transport {
 public:
  long status = 200;
  std::string body;
  tolvex::Status RoundTrip(const tolvex::Request&, tolvex::Response* resp) override {
    resp->status_code = status;
    resp->body = body;
    return tolvex::Status();
  }
};

std::vector<std::string>& Lines() {
  static std::vector<std::string> lines;
  return lines;
}

// `text` as a log line shows it: a control byte (below 0x20 but tab, and
// DEL) as \n, \r or \xhh, and the two bytes of a C1 control in UTF-8
// (U+0080 to U+009F) as \xhh each, so that one event stays one line and
// moves no terminal.
std::string Escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex = [&](std::string& out, unsigned char b) {
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto b = static_cast<unsigned char>(c);
    const bool c1 = b == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((b < 0x20 && c != '\t') || b == 0x7F) {
      hex(out, b);
    } else if (c1) {
      hex(out, b);
      hex(out, static_cast<unsigned char>(text[++i]));
    } else {
      out += c;
    }
  }
  return out;
}

// The log line without its "YYYY/MM/DD HH:MM:SS " prefix; fails on a line
// without one.
std::string_view Message(std::string_view line) {
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  FUZZ_CHECK(line.size() >= kShape.size(), "short log line");
  for (size_t i = 0; i < kShape.size(); ++i) {
    const char c = line[i];
    FUZZ_CHECK(kShape[i] == 'd' ? (c >= '0' && c <= '9') : c == kShape[i], "bad log prefix");
  }
  return line.substr(kShape.size());
}

std::string TextMember(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The JSON text of an Error must be safe to embed in HTML and hold only valid
// UTF-8 without raw control characters or line separators.
void CheckErrorTextShape(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = ValidSequence(text.substr(i));
    FUZZ_CHECK(n > 0, "error text is not valid UTF-8 at byte %zu", i);
    const auto c = static_cast<unsigned char>(text[i]);
    FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&', "raw byte 0x%02x in error text", c);
    if (n == 3) {
      FUZZ_CHECK(text.substr(i, 3) != "\xE2\x80\xA8" && text.substr(i, 3) != "\xE2\x80\xA9",
                 "raw line separator in error text");
    }
    i += n;
  }
}

// Parses `text` back and compares it with the fields of `e`, with bytes
// that are not UTF-8 read back as U+FFFD.
void CheckErrorText(const tolvex::Error& e, const std::string& text) {
  CheckErrorTextShape(text);
  const nlohmann::ordered_json j = nlohmann::ordered_json::parse(text, nullptr, false);
  FUZZ_CHECK(j.is_object(), "error text is not a JSON object: %s", text.c_str());
  std::vector<std::pair<std::string, std::string>> want = {{"type", e.Type}, {"message", e.Msg}};
  if (!e.Code.empty()) want.emplace_back("code", e.Code);
  if (!e.Param.empty()) want.emplace_back("param", e.Param);
  FUZZ_CHECK(j.size() == want.size(), "error text has %zu members, want %zu", j.size(),
             want.size());
  size_t i = 0;
  for (const auto& [key, value] : j.items()) {
    FUZZ_CHECK(key == want[i].first, "member %zu is \"%s\", want \"%s\"", i, key.c_str(),
               want[i].first.c_str());
    FUZZ_CHECK(value.is_string() && value.get<std::string>() == ReplaceInvalidUTF8(want[i].second),
               "member \"%s\" does not read back", key.c_str());
    ++i;
  }
}

tolvex::FileUpload Sentinel() {
  tolvex::FileUpload f;
  f.ID = "file_sentinel";
  f.Size = 42;
  return f;
}

bool Same(const tolvex::FileUpload& a, const tolvex::FileUpload& b) {
  return a.ID == b.ID && a.Created == b.Created && a.Size == b.Size && a.Purpose == b.Purpose &&
         a.URL == b.URL && a.Mime == b.Mime;
}

std::string_view TrimJSONSpace(std::string_view s) {
  const size_t begin = s.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(" \t\r\n") - begin + 1);
}

void CheckDo(long status, const std::string& body) {
  auto transport = std::make_shared<FixedTransport>();
  transport->status = status;
  transport->body = body;
  const tolvex::BackendConfiguration config("uploads", "http://127.0.0.1:9/v1", transport);
  tolvex::Result<tolvex::Request> req =
      config.NewRequest("GET", "/files/file_x", "sk_test_fuzz", "application/json", std::nullopt);
  FUZZ_CHECK(req.err.ok(), "NewRequest failed: %s", req.err.Text().c_str());

  Lines().clear();
  tolvex::FileUpload record = Sentinel();
  const tolvex::Status err = config.Do(*req.value, &record);
  const std::vector<std::string> lines = Lines();
  FUZZ_CHECK(!lines.empty() && Message(lines[0]) == "Requesting GET \"/v1/files/file_x\"\n",
             "the first log line is not the request");

  // What the client may show of the body: bytes that are not UTF-8 read as
  // U+FFFD, and the request's secrets masked.
  std::string scratch;
  const std::string_view text = tolvex::internal::ReplaceInvalidJSONText(body, &scratch);
  const tolvex::internal::BasicSecrets secrets = tolvex::internal::SecretsOfBasic(
      req.value->header[0].second);  // "Authorization", first of the four
  auto masked = [&](std::string t) {
    return tolvex::internal::Redact(std::move(t), {secrets.key, secrets.credential});
  };

  if (status >= 300 && status < 400) {
    FUZZ_CHECK(!err.ok(), "redirect %ld gave no error", status);
    FUZZ_CHECK(Same(record, Sentinel()), "a redirect touched the record");
    FUZZ_CHECK(
        lines.size() == 2 && Message(lines[1]).starts_with("Unexpected redirect from Tolvex: "),
        "wrong redirect log lines");
    return;
  }
  if (status < 300) {
    FUZZ_CHECK(lines.size() == 1, "an accepted answer wrote %zu log lines", lines.size());
    tolvex::FileUpload direct = Sentinel();
    tolvex::Status direct_err;
    if (nlohmann::json::accept(text)) {
      direct_err = direct.UnmarshalJSON(TrimJSONSpace(text));
    } else {
      direct_err = tolvex::Status::FromText("not JSON");
    }
    FUZZ_CHECK(err.ok() == direct_err.ok(), "Do and the record disagree: %s", err.Text().c_str());
    FUZZ_CHECK(Same(record, direct), "Do filled the record differently");
    return;
  }

  FUZZ_CHECK(!err.ok(), "status %ld gave no error", status);
  FUZZ_CHECK(Same(record, Sentinel()), "a refusal touched the record");
  FUZZ_CHECK(lines.size() == 2, "a refusal wrote %zu log lines", lines.size());
  const nlohmann::json map = nlohmann::json::parse(text, nullptr, false);
  const auto error = map.is_object() ? map.find("error") : map.end();
  if (map.is_object() && error != map.end() && error->is_object()) {
    const tolvex::Error* e = err.api_error();
    FUZZ_CHECK(e != nullptr, "an error object became a plain error: %s", err.Text().c_str());
    FUZZ_CHECK(e->Type == masked(TextMember(*error, "type")) &&
                   e->Msg == masked(TextMember(*error, "message")) &&
                   e->Code == masked(TextMember(*error, "code")) &&
                   e->Param == masked(TextMember(*error, "param")),
               "the Error's fields differ from the error object");
    FUZZ_CHECK(e->HTTPStatusCode == status, "HTTPStatusCode %lld, want %ld",
               static_cast<long long>(e->HTTPStatusCode), status);
    FUZZ_CHECK(err.Text() == e->Text(), "Status::Text differs from Error::Text");
    CheckErrorText(*e, err.Text());
    FUZZ_CHECK(Message(lines[1]) == "Error encountered from Tolvex: " + Escaped(err.Text()) + "\n",
               "wrong refusal log line");
  } else {
    FUZZ_CHECK(err.api_error() == nullptr, "an unparsable refusal became an Error");
    FUZZ_CHECK(err.Text() == masked(body), "the plain error does not hold the body");
    FUZZ_CHECK(Message(lines[1]) ==
                   "Unparsable error returned from Tolvex: " + Escaped(masked(body)) + "\n",
               "wrong unparsable-refusal log line");
  }
}

// Fields of an Error cut from arbitrary bytes at NUL bytes.
void CheckArbitraryError(std::string_view bytes, long status) {
  std::string fields[4];
  for (size_t i = 0; i < 4 && !bytes.empty(); ++i) {
    const size_t cut = i == 3 ? std::string_view::npos : bytes.find('\0');
    fields[i] = std::string(bytes.substr(0, cut));
    bytes = cut == std::string_view::npos ? std::string_view() : bytes.substr(cut + 1);
  }
  tolvex::Error e{fields[0], fields[1], fields[2], fields[3], status};
  CheckErrorText(e, e.Text());
  const tolvex::Status wrapped(e);
  FUZZ_CHECK(wrapped.api_error() != nullptr && *wrapped.api_error() == e, "Status lost the Error");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tolvex::SetLogSink([](std::string_view line) { Lines().emplace_back(line); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Two bytes pick the status: most inputs land on 200..599, some anywhere
  // in 100..999 so that the edges at 399/400 and odd codes are reached.
  const unsigned raw = data[0] << 8 | data[1];
  const long status = (raw & 0x8000) != 0 ? 100 + (raw & 0x7FFF) % 900 : 200 + raw % 400;
  const std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
  CheckDo(status, body);
  CheckArbitraryError(body, status);
  return 0;
}
