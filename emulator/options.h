// Configuration of the emulator and its command line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "emulator/result.h"

namespace tolvex::emulator {

struct ServerOptions {
  std::string host = "127.0.0.1";
  // 0 lets the kernel pick a free port; EmulatorServer::Bind reports it.
  int port = 12111;
  // Accepted secret keys. Empty: any non-empty key is accepted.
  std::vector<std::string> keys;
  // Largest accepted file part, in bytes.
  uint64_t max_upload_bytes = uint64_t{32} << 20;
  // Durable storage directory; nullopt keeps everything in memory.
  std::optional<std::filesystem::path> data_dir;
  // Accepted values of the "purpose" field.
  std::vector<std::string> purposes = {"dispute_evidence", "identity_document"};
  // Both set: serve HTTPS with this PEM certificate chain and private key.
  std::string tls_cert;
  std::string tls_key;
  // Threads serving the connections, each running an event loop of its own.
  int threads = 4;
  // Entries kept by the request journal (oldest dropped first); 0 disables the journal.
  size_t journal_limit = 10000;
  // Writes one line per request to stderr when true.
  bool log_requests = true;
  // The log lines as JSON objects instead of text.
  bool log_json = false;
  // "scheme://host[:port]" that the records' URLs use; empty: the listening address, or the
  // request's Host when listening on every address.
  std::string public_url;
  // Requests a second allowed per secret key, and the burst (a token bucket); 0: no limit.
  int rate_limit = 0;
  // A refusal for the rate carries "Retry-After" (whole seconds until a token is free).
  bool rate_limit_retry_after = false;
  // A folder whose regular files are uploaded at start-up and after each reset.
  std::optional<std::filesystem::path> seed_dir;
};

// What the command line asks for: either run with `options` or print `usage` and exit 0.
struct CommandLine {
  ServerOptions options;
  bool help = false;
  bool version = false;
};

// The text printed by --help.
std::string Usage();

// "tolvex-emulator VERSION".
std::string VersionText();

// Parses the emulator's command line (argv[0] is skipped). Options take their value either as
// the next argument or after '='. Every option can also come from an environment variable
// TOLVEX_EMULATOR_<NAME> (upper case, '-' as '_'; repeatable options take a comma-separated
// list; flags take 1/true/yes or 0/false/no); the command line wins over the environment, and
// keys from --key or --key-file on the command line replace all keys of the environment.
// The error message names the offending option but never echoes a value, since values may be
// secret keys.
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

}  // namespace tolvex::emulator
