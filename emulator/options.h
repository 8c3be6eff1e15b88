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
  // Worker threads; each keep-alive connection holds one while it is open.
  int threads = 64;
  // Entries kept by the request journal (oldest dropped first); 0 disables the journal.
  size_t journal_limit = 10000;
  // Writes one line per request to stderr when true.
  bool log_requests = true;
};

// What the command line asks for: either run with `options` or print `usage` and exit 0.
struct CommandLine {
  ServerOptions options;
  bool help = false;
};

// The text printed by --help.
std::string Usage();

// Parses the emulator's command line (argv[0] is skipped). Options take their value either as
// the next argument or after '='. The error message names the offending option but never
// echoes a value, since values may be secret keys.
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

}  // namespace tolvex::emulator
