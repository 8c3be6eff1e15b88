// tolvex: the command line of the file uploads of the Tolvex API.

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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

// Appends the paths of `list` ("-": standard input), one a line, to
// `paths`; empty lines are passed over. False, said, when it cannot be read.
bool ReadPathList(const std::string& list, std::vector<std::string>* paths) {
  std::ifstream file;
  if (list != "-") {
    file.open(list);
    if (!file) {
      std::cerr << "tolvex: --files-from " << Printable(list) << ": " << std::strerror(errno)
                << "\n";
      return false;
    }
  }
  std::istream& in = list == "-" ? std::cin : file;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) paths->push_back(line);
  }
  if (in.bad()) {
    std::cerr << "tolvex: --files-from " << Printable(list) << ": cannot be read\n";
    return false;
  }
  return true;
}

// The edits (insertions, deletions, substitutions) from `a` to `b`.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The words of the command line that name commands (not options, nor the
// values of the options that take one before the command), up to two.
std::vector<std::string> CommandWords(int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc && words.size() < 2; ++i) {
    const std::string_view a = argv[i];
    if (a == "--") break;
    if (a == "--key-file" || a == "--key") {
      ++i;  // its value
    } else if (a.empty() || a[0] != '-') {
      words.emplace_back(a);
    }
  }
  return words;
}

// Help for `tolvex help [files] [COMMAND]`, the commands when none is given,
// and the refusal of a command that does not exist, with the nearest one when
// it is close: CLI11 would only say that a subcommand is required. Returns the
// exit status, or no value when the command line is for CLI11 to read.
std::optional<int> HelpOrUnknown(CLI::App& app, CLI::App* files, int argc, char** argv) {
  std::vector<std::string> words = CommandWords(argc, argv);
  const bool flag_only = std::any_of(argv + 1, argv + argc, [](std::string_view a) {
    return a == "-h" || a == "--help" || a == "--version";
  });
  if (!flag_only && (words.empty() || (words.size() == 1 && words[0] == "files"))) {
    // "tolvex", "tolvex files": the commands there are, as a usage error.
    std::cerr << (words.empty() ? app.help() : files->help("tolvex"))
              << "tolvex: a command is required\n";
    return kExitUsage;
  }
  if (words.empty()) return std::nullopt;
  const bool help =
      words[0] == "help" || (words[0] == "files" && words.size() > 1 && words[1] == "help");
  if (help) {
    // "help upload", "files help upload", "help files upload": the command's.
    std::string name;
    for (int i = 1; i < argc; ++i) {
      const std::string_view a = argv[i];
      if (a != "help" && a != "files" && !a.empty() && a[0] != '-') name = a;
    }
    const CLI::App* shown = files;
    if (name.empty() && words[0] == "help" && (words.size() < 2 || words[1] != "files")) {
      shown = &app;
    }
    for (const CLI::App* sub : files->get_subcommands({})) {
      if (sub->get_name() == name) shown = sub;
    }
    // Named in full on its usage line: "tolvex files upload".
    std::cout << (shown == &app    ? app.help()
                  : shown == files ? files->help("tolvex")
                                   : shown->help("tolvex files"));
    return kExitOk;
  }
  const std::vector<std::string> top = {"files", "help"};
  std::vector<std::string> commands = {"help"};
  for (const CLI::App* sub : files->get_subcommands({})) commands.push_back(sub->get_name());
  auto refuse = [&](const std::string& word, const std::vector<std::string>& known) {
    std::string nearest;
    size_t best = 3;  // suggested only within two edits
    for (const std::string& k : known) {
      if (const size_t d = EditDistance(word, k); d < best) {
        best = d;
        nearest = k;
      }
    }
    std::string text = "tolvex: unknown command '" + Printable(word) + "'";
    if (!nearest.empty()) text += " (did you mean '" + nearest + "'?)";
    text += "; tolvex help lists the commands\n";
    std::cerr << WithoutKeys(text, argc, argv);
    return kExitUsage;
  };
  if (words[0] != "files") {
    // A command of `files` given without it ("tolvex uplod") is matched too.
    std::vector<std::string> known = top;
    known.insert(known.end(), commands.begin() + 1, commands.end());
    return refuse(words[0], known);
  }
  if (words.size() > 1 && std::find(commands.begin(), commands.end(), words[1]) == commands.end()) {
    return refuse(words[1], commands);
  }
  return std::nullopt;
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

  // How many transfers at once, their retries and their pace: the same for
  // uploads and downloads.
  auto add_transfer_options = [](CLI::App* cmd, int* concurrency, int* retries, double* rate) {
    cmd->add_option("-c,--concurrency", *concurrency, "Transfers at once")
        ->capture_default_str()
        ->check(CLI::Range(1, 64));
    cmd->add_option("--retries", *retries, "Retries of a failed transfer")
        ->capture_default_str()
        ->check(CLI::Range(0, 20));
    cmd->add_option("--rate", *rate,
                    "Requests per second at most; without it the pace adapts to the service's "
                    "refusals (429)")
        ->check(CLI::PositiveNumber);
  };

  UploadArgs upload;
  CLI::App* up =
      files->add_subcommand("upload", "Upload files, several at once, each exactly once");
  up->fallthrough();
  up->add_option("FILE", upload.paths, "The files to upload (- reads standard input)")
      ->expected(0, -1);
  std::string files_from;
  up->add_option("--files-from", files_from,
                 "Also upload the files named in this file, one path per line (- reads standard "
                 "input)");
  up->add_option("--name", upload.stdin_name,
                 "The file name that standard input (-) is uploaded under")
      ->capture_default_str();
  std::vector<std::string> includes, excludes;
  CLI::Option* include_opt =
      up->add_option("--include", includes,
                     "With -r: take the files whose path below the folder matches this glob "
                     "(repeatable; the first rule that matches decides)");
  CLI::Option* exclude_opt = up->add_option(
      "--exclude", excludes, "With -r: leave out the files whose path matches this glob");
  up->add_flag("-n,--dry-run", upload.dry_run,
               "Say what would be uploaded, skipped as already uploaded, or refused; send "
               "nothing");
  up->add_option("-p,--purpose", upload.purpose, "What the files are for, e.g. dispute_evidence")
      ->required();
  add_transfer_options(up, &upload.concurrency, &upload.retries, &upload.rate);
  up->add_flag("-r,--recursive", upload.recursive,
               "Upload the files in the folders given, and below");
  bool no_resume = false;
  up->add_flag("--no-resume", no_resume,
               "Neither read nor write the record of past uploads, and send fresh idempotency "
               "keys: running the command again uploads every file again. By default a file "
               "already uploaded with this key and purpose is not sent again, and each file's "
               "idempotency key comes from its content, name and purpose and the secret key.");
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
  std::string list_after, list_before;
  auto add_filter = [](CLI::App* cmd, ListFilter* filter, std::string* after, std::string* before) {
    cmd->add_option("-p,--purpose", filter->purpose, "Only uploads with this purpose");
    const CLI::Validator time(
        [](const std::string& t) {
          return ParseTime(t) ? std::string()
                              : std::string(
                                    "not a time: unix seconds, 2026-12-15 or "
                                    "2026-12-15T12:30:00Z");
        },
        "TIME");
    cmd->add_option("--created-after", *after,
                    "Only uploads created at or after this time (unix seconds, or a date or "
                    "time in UTC)")
        ->check(time);
    cmd->add_option("--created-before", *before, "Only uploads created at or before this time")
        ->check(time);
  };
  add_filter(ls, &list.filter, &list_after, &list_before);
  ls->add_option("--starting-after", list.starting_after, "Start after (older than) this upload");

  DownloadArgs download;
  std::string download_after, download_before;
  CLI::App* dl =
      files->add_subcommand("download", "Download the contents of uploads, into a folder");
  dl->fallthrough();
  dl->add_option("ID", download.ids, "The uploads' identifiers (file_...)")->expected(0, -1);
  dl->add_flag("-a,--all", download.all, "Every upload (that the filters take)");
  add_filter(dl, &download.filter, &download_after, &download_before);
  dl->add_option("-o,--output", download.output,
                 "Where to write: a folder (made for several uploads), a file (one upload), or "
                 "- for standard output (default: the working directory). Each file is named "
                 "after its record's file name, else its id, and written under a temporary "
                 "name and renamed when complete; one already there with the record's size is "
                 "skipped.");
  dl->add_flag("-f,--force", download.force, "Replace a file already there");
  dl->add_flag("-n,--dry-run", download.dry_run,
               "Say what would be downloaded, or skipped as already there; write nothing");
  add_transfer_options(dl, &download.concurrency, &download.retries, &download.rate);

  for (CLI::App* leaf : {up, get, ls, dl}) {
    leaf->footer(leaf->get_footer() + (leaf->get_footer().empty() ? "" : "\n") +
                 "Options of every command, anywhere on the line: --key-file PATH, --json, "
                 "--quiet, --verbose (see tolvex --help).");
  }

  if (std::optional<int> status = HelpOrUnknown(app, files, argc, argv)) return *status;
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
  if (*up) {
    // The rules in the order given: CLI11 keeps each option's values apart,
    // and its parse order says how they interleave.
    size_t next_include = 0, next_exclude = 0;
    for (const CLI::Option* o : up->parse_order()) {
      if (o == include_opt) upload.filter.Include(includes.at(next_include++));
      if (o == exclude_opt) upload.filter.Exclude(excludes.at(next_exclude++));
    }
    if (!upload.filter.empty() && !upload.recursive) {
      std::cerr << "tolvex: --include and --exclude pick files below folders: add -r\n";
      return kExitUsage;
    }
    int stdin_users = (key_file == "-") + (files_from == "-") +
                      static_cast<int>(std::count(upload.paths.begin(), upload.paths.end(), "-"));
    if (stdin_users > 1) {
      std::cerr << "tolvex: standard input can serve only one of --key-file -, --files-from - "
                   "and the file -\n";
      return kExitUsage;
    }
    if (!files_from.empty()) {
      if (!ReadPathList(files_from, &upload.paths)) return kExitUsage;
    }
    if (upload.paths.empty()) {
      std::cerr << (files_from.empty() ? "tolvex: upload: FILE is required (or --files-from "
                                         "LIST)\n"
                                       : "tolvex: upload: the --files-from list names no file\n");
      return kExitUsage;
    }
  }
  if (*dl) {
    // An empty identifier would name the collection, not an upload.
    if (std::find(download.ids.begin(), download.ids.end(), "") != download.ids.end()) {
      std::cerr << "tolvex: download: an upload's identifier cannot be empty\n";
      return kExitUsage;
    }
    if (download.all != download.ids.empty()) {
      std::cerr << "tolvex: download: give the uploads' IDs, or --all\n";
      return kExitUsage;
    }
    download.filter.created_gte = ParseTime(download_after);
    download.filter.created_lte = ParseTime(download_before);
  }
  list.filter.created_gte = ParseTime(list_after);
  list.filter.created_lte = ParseTime(list_before);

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

  try {
    if (*up) return RunUpload(&session, upload);
    Connect(&session);
    if (*get) return RunGet(session, get_id);
    if (*ls) return RunList(session, list);
    if (*dl) return RunDownload(session, download);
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
