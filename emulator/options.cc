#include "emulator/options.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace tolvex::emulator {
namespace {

template <typename T>
std::optional<T> ParseNumber(const std::string& text) {
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

std::string Usage() {
  return R"(usage: tolvex-emulator [options]

  --host HOST               address to listen on (default 127.0.0.1)
  --port PORT               port to listen on; 0 picks a free one (default 12111)
  --key KEY                 accepted secret key; repeatable. Without any, every non-empty
                            key is accepted
  --max-upload-bytes N      largest accepted file, in bytes (default 33554432)
  --data-dir DIR            keep uploads durably in DIR (default: in memory)
  --purpose P               accepted upload purpose; repeatable, replaces the defaults
                            (dispute_evidence, identity_document)
  --tls-cert FILE           PEM certificate chain; with --tls-key, serve HTTPS
  --tls-key FILE            PEM private key
  --threads N               worker threads (default 64)
  --journal-limit N         requests kept by GET /__admin/requests (default 10000; 0 = off)
  --quiet                   no per-request log lines on stderr
  --help                    this text
)";
}

Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  bool purposes_given = false;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inline_value;
    if (size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto flag = [&]() -> Status {
      if (inline_value) return Status::Error(fmt::format("{} takes no value", name));
      return Status();
    };
    auto value = [&]() -> Result<std::string> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) return Status::Error(fmt::format("{} needs a value", name));
      return args[++i];
    };
    auto number = [&]<typename T>(T min, T max) -> Result<T> {
      Result<std::string> text = value();
      if (!text.ok()) return text.status();
      std::optional<T> n = ParseNumber<T>(text.value());
      if (!n || *n < min || *n > max) {
        return Status::Error(fmt::format("{} needs a whole number from {} to {}", name, min, max));
      }
      return *n;
    };

    if (name == "--help" || name == "-h") {
      if (Status s = flag(); !s.ok()) return s;
      cl.help = true;
    } else if (name == "--quiet") {
      if (Status s = flag(); !s.ok()) return s;
      cl.options.log_requests = false;
    } else if (name == "--host") {
      Result<std::string> v = value();
      if (!v.ok()) return v.status();
      if (v.value().empty()) return Status::Error("--host needs a non-empty value");
      cl.options.host = v.value();
    } else if (name == "--port") {
      Result<int> v = number.operator()<int>(0, 65535);
      if (!v.ok()) return v.status();
      cl.options.port = v.value();
    } else if (name == "--key") {
      Result<std::string> v = value();
      if (!v.ok()) return v.status();
      if (v.value().empty()) return Status::Error("--key needs a non-empty value");
      cl.options.keys.push_back(v.value());
    } else if (name == "--max-upload-bytes") {
      Result<uint64_t> v = number.operator()<uint64_t>(1, std::numeric_limits<uint64_t>::max() / 2);
      if (!v.ok()) return v.status();
      cl.options.max_upload_bytes = v.value();
    } else if (name == "--data-dir") {
      Result<std::string> v = value();
      if (!v.ok()) return v.status();
      if (v.value().empty()) return Status::Error("--data-dir needs a non-empty value");
      cl.options.data_dir = v.value();
    } else if (name == "--purpose") {
      Result<std::string> v = value();
      if (!v.ok()) return v.status();
      if (v.value().empty()) return Status::Error("--purpose needs a non-empty value");
      if (!purposes_given) cl.options.purposes.clear();
      purposes_given = true;
      cl.options.purposes.push_back(v.value());
    } else if (name == "--tls-cert" || name == "--tls-key") {
      Result<std::string> v = value();
      if (!v.ok()) return v.status();
      (name == "--tls-cert" ? cl.options.tls_cert : cl.options.tls_key) = v.value();
    } else if (name == "--threads") {
      Result<int> v = number.operator()<int>(1, 1024);
      if (!v.ok()) return v.status();
      cl.options.threads = v.value();
    } else if (name == "--journal-limit") {
      Result<size_t> v = number.operator()<size_t>(0, size_t{1} << 24);
      if (!v.ok()) return v.status();
      cl.options.journal_limit = v.value();
    } else if (name.rfind("--", 0) == 0) {
      // Only the part before '=' is echoed: a mistyped option may carry a secret key.
      return Status::Error(fmt::format("unknown option {}", name));
    } else {
      return Status::Error(fmt::format("unexpected argument #{}", i));
    }
  }
  if (cl.options.tls_cert.empty() != cl.options.tls_key.empty()) {
    return Status::Error("--tls-cert and --tls-key go together");
  }
  return cl;
}

}  // namespace tolvex::emulator
