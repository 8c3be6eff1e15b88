// tolvex: the command line of the file uploads of the Tolvex API.

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "commands.h"
#include "format.h"
#include "session.h"
#include "tolvex/backend.h"
#include "upload.h"

namespace tolvex::cli {
namespace {

constexpr char kKeyRefused[] =
    "tolvex: --key is not accepted: a key on the command line shows in `ps` to every user of "
    "this machine and stays in your shell's history. Set TOLVEX_KEY, or put the key in a file "
    "only you can read and pass --key-file PATH.\n";

constexpr char kKeyInArguments[] =
    "tolvex: an argument holds the secret key, which would be shown in the output, and it shows "
    "in `ps` to every user of this machine and stays in your shell's history. Nothing was sent. "
    "Give the key only through TOLVEX_KEY or --key-file PATH.\n";

// Keys shorter than this could be part of any word (a path, an identifier).
constexpr size_t kShortestKeyLooked = 8;

// True when a word after the program's name holds `key`: a file name or an
// identifier typed as the key by mistake, which records and messages repeat.
bool KeyAmongArguments(std::string_view key, int argc, char** argv) {
  if (key.size() < kShortestKeyLooked) return false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).find(key) != std::string_view::npos) return true;
  }
  return false;
}

constexpr char kFooter[] =
    R"(The secret key comes from TOLVEX_KEY, or from the file that --key-file names.
TOLVEX_UPLOADS_URL replaces the service's address (plain http only on loopback).
Exit status: 0 success, 1 some operation failed, 2 a bad command line, 130 interrupted.)";

// `text` with every word of the command line that looks like a secret key
// (sk_..., rk_...), alone, after "--option=" or stuck to a short option
// ("-lsk_..."), hidden. CLI11's messages repeat what they could not place,
// and a key typed there by mistake must not go on to a terminal or a log.
std::string WithoutKeys(std::string text, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    if (const size_t eq = word.find('='); word.rfind("--", 0) == 0 && eq != word.npos) {
      word.remove_prefix(eq + 1);
    } else if (word.size() > 2 && word[0] == '-' && word[1] != '-') {
      // Short options may be bundled before their value: "-qlsk_...".
      const size_t key = std::min(word.find("sk_"), word.find("rk_"));
      if (key != word.npos) word.remove_prefix(key);
    }
    if (word.rfind("sk_", 0) != 0 && word.rfind("rk_", 0) != 0) continue;
    for (size_t at; (at = text.find(word)) != std::string::npos;) {
      text.replace(at, word.size(), "[redacted]");
    }
  }
  return text;
}

// Gives each of standard input, output and error that is not open a
// descriptor that refuses writes (/dev/null, read-only): otherwise the first
// file or socket opened takes its number, and records or messages written
// there would go into it. Records that cannot be written fail the command.
void HoldStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // The lowest free number is `fd` itself: every one below it is open by now.
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) ::open("/dev/null", O_RDONLY);
  }
}

int Main(int argc, char** argv) {
  HoldStandardDescriptors();
  // A reader that goes away (`tolvex ... | head`) makes writes fail with
  // EPIPE, which the commands report, instead of ending the process
  // mid-batch with the terminal left as the bars had it.
  ::signal(SIGPIPE, SIG_IGN);
  CLI::App app{"tolvex: upload, list, inspect and download files of the Tolvex API.", "tolvex"};
  app.set_version_flag("--version", fmt::format("tolvex {} (tolvex-cpp library {})",
                                                TOLVEX_CLI_VERSION, kClientVersion));
  app.footer(kFooter);
  app.require_subcommand(1);
  app.failure_message([argc, argv](const CLI::App* failed, const CLI::Error& e) {
    return WithoutKeys(CLI::FailureMessage::simple(failed, e), argc, argv);
  });

  Session session;
  std::string key_file;
  std::string refused_key;
  app.add_option("--key-file", key_file,
                 "Read the secret key from the first line of this file (- reads standard input)");
  app.add_option("--key", refused_key, "Refused: see --key-file")->group("");
  app.add_flag("--json", session.json, "Print records as JSON, one object per line");
  app.add_flag("-q,--quiet", session.quiet, "Print only the records: no progress, no summary");
  app.add_flag("-v,--verbose", session.verbose, "Show a log line for every request");

  CLI::App* files = app.add_subcommand("files", "File uploads")->require_subcommand(1);
  files->fallthrough();

  UploadArgs upload;
  CLI::App* up =
      files->add_subcommand("upload", "Upload files, several at once, each exactly once");
  up->fallthrough();
  up->add_option("FILE", upload.paths, "The files to upload")->required()->expected(1, -1);
  up->add_option("-p,--purpose", upload.purpose, "What the files are for, e.g. dispute_evidence")
      ->required();
  up->add_option("-c,--concurrency", upload.concurrency, "Transfers at once")
      ->capture_default_str()
      ->check(CLI::Range(1, 64));
  up->add_option("--retries", upload.retries, "Retries of a failed transfer")
      ->capture_default_str()
      ->check(CLI::Range(0, 20));
  up->add_option("--rate", upload.rate,
                 "Requests per second at most; without it the pace adapts to the service's "
                 "refusals (429)")
      ->check(CLI::PositiveNumber);
  up->add_flag("-r,--recursive", upload.recursive,
               "Upload the files in the folders given, and below");
  bool no_resume = false;
  up->add_flag("--no-resume", no_resume,
               "Send fresh idempotency keys: running the command again uploads every file "
               "again. By default each file's key comes from its content, name and purpose "
               "and the secret key, so a second run replays what the first one uploaded.");
  up->footer(
      up->get_footer() + "\n" +
      "Records go to standard output (--json: one object per line), progress and the summary to "
      "standard error. Ctrl-C cancels the transfers in flight; run the same command again to "
      "finish.");

  // An empty identifier would name the collection, not an upload.
  const CLI::Validator non_empty_id(
      [](const std::string& id) {
        return id.empty() ? std::string("an upload's identifier cannot be empty") : std::string();
      },
      "");
  std::string get_id;
  CLI::App* get = files->add_subcommand("get", "Show the record of one upload");
  get->fallthrough();
  get->add_option("ID", get_id, "The upload's identifier (file_...)")
      ->required()
      ->check(non_empty_id);

  ListArgs list;
  CLI::App* ls = files->add_subcommand("list", "List uploads, newest first");
  ls->fallthrough();
  ls->add_option("-l,--limit", list.limit,
                 "Uploads per page, 1 to 100 (default: the service's, 10; with --all, 100)")
      ->check(CLI::Range(1, 100));
  ls->add_flag("-a,--all", list.all, "Every upload, fetching page after page");
  ls->add_option("-p,--purpose", list.purpose, "Only uploads with this purpose");
  ls->add_option("--starting-after", list.starting_after, "Start after (older than) this upload");

  std::string download_id, output;
  CLI::App* dl = files->add_subcommand("download", "Download the contents of one upload");
  dl->fallthrough();
  dl->add_option("ID", download_id, "The upload's identifier (file_...)")
      ->required()
      ->check(non_empty_id);
  dl->add_option("-o,--output", output,
                 "Where to write: a file, a directory, or - for standard output (default: a "
                 "file named ID in the working directory). A file is written under a temporary "
                 "name and renamed when complete.");

  for (CLI::App* leaf : {up, get, ls, dl}) {
    leaf->footer(leaf->get_footer() + (leaf->get_footer().empty() ? "" : "\n") +
                 "Options of every command, anywhere on the line: --key-file PATH, --json, "
                 "--quiet, --verbose (see tolvex --help).");
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and the version are not errors; anything else is a bad command line.
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  }
  if (!refused_key.empty() || app.count("--key") > 0) {
    std::cerr << kKeyRefused;
    return kExitUsage;
  }
  upload.resume = !no_resume;

  Result<std::string> key = LoadKey(key_file);
  if (!key.ok()) {
    std::cerr << "tolvex: " << key.err.Text() << "\n";
    return kExitUsage;
  }
  if (KeyAmongArguments(*key.value, argc, argv)) {
    std::cerr << kKeyInArguments;
    return kExitUsage;
  }
  if (*up && key_file == "-") {
    if (const std::string* path = KeyFileAmong(upload.paths)) {
      std::cerr << "tolvex: " << Printable(*path)
                << ": this is the file on standard input, whose first line was the key "
                   "(--key-file -); it would be uploaded from its start, key included. Pipe it "
                   "in instead (cat FILE | tolvex ...).\n";
      return kExitUsage;
    }
  }
  session.key = std::move(*key.value);
  Connect(&session);

  try {
    if (*up) return RunUpload(session, upload);
    if (*get) return RunGet(session, get_id);
    if (*ls) return RunList(session, list);
    if (*dl) return RunDownload(session, download_id, output);
  } catch (const std::system_error& e) {
    // fmt's print throws when its stream refuses the bytes (a full disk).
    std::cerr << "tolvex: " << e.what() << "\n";
    return kExitFailed;
  }
  return kExitUsage;
}

}  // namespace
}  // namespace tolvex::cli

int main(int argc, char** argv) { return tolvex::cli::Main(argc, argv); }
