/*
 * Builds the emulator's options from environment variables and command-line arguments.
 * ParseCommandLine collects both as Given entries, puts those of the environment first and hands
 * them one by one to Parser::Apply, so that a later single value overwrites an earlier one. Keys
 * and purposes are lists and are replaced as a whole when the source changes. Dispatch checks each
 * value by itself, and Finish checks what only the complete set can show. The first error ends the
 * parse and is returned.
 */
#include "emulator/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

#ifndef TOLVEX_EMULATOR_VERSION
// Used when the build defines no version; --version then prints "tolvex-emulator 0".
#define TOLVEX_EMULATOR_VERSION "0"
#endif

namespace tolvex::emulator {
namespace {

// The whole text must be the number: from_chars skips no leading blanks and takes no '+', and the
// check of ptr refuses a rest, as in "80x". A value too large for T is reported through ec, not
// wrapped.
template <typename T>
std::optional<T> ParseNumber(const std::string& text) {
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// The options, in the order --help lists them; `flag` options take no value.
struct OptionName {
  const char* name;
  bool flag;
  // Read only for environment variables, whose text is then split at commas.
  bool repeatable;
};
// --help and --version are absent because ParseCommandLine handles them before the lookup, so they
// have no environment variable. Each name here needs a branch in Parser::Dispatch, which reports
// no error for a name it does not match.
constexpr OptionName kOptions[] = {
    {"--host", false, false},
    {"--port", false, false},
    {"--key", false, true},
    {"--key-file", false, false},
    {"--max-upload-bytes", false, false},
    {"--data-dir", false, false},
    {"--purpose", false, true},
    {"--tls-cert", false, false},
    {"--tls-key", false, false},
    {"--threads", false, false},
    {"--journal-limit", false, false},
    {"--public-url", false, false},
    {"--seed", false, false},
    {"--log-format", false, false},
    {"--quiet", true, false},
};

// TOLVEX_EMULATOR_ and the option's name without dashes, upper case, '-' as '_'.
std::string EnvName(std::string_view option) {
  std::string name = "TOLVEX_EMULATOR_";
  for (char c : option.substr(2)) {
    name.push_back(c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return name;
}

std::string Trim(std::string text) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
  // base() of the reverse iterator points just past the last non-blank character. Text of blanks
  // alone is already empty here.
  text.erase(std::find_if_not(text.rbegin(), text.rend(), blank).base(), text.end());
  return text;
}

// One option as given: its name, its value (none for a flag) and where it came from.
struct Given {
  std::string name;
  std::optional<std::string> value;
  bool from_env = false;
};

// Applies options in the order given and keeps the result so far. Entries of the environment must
// all come before those of the command line: AddKey clears the list whenever the source changes,
// so mixed sources would lose keys.
class Parser {
 public:
  Status Apply(const Given& g) {
    name_ = g.name;
    value_ = g.value;
    from_env_ = g.from_env;
    // The first repeatable option on the command line replaces what the environment gave.
    if (g.name == "--purpose" && !(g.from_env ? purposes_from_env_ : purposes_from_cli_)) {
      (g.from_env ? purposes_from_env_ : purposes_from_cli_) = true;
      // The environment's first purpose clears the built-in defaults in the same way. With a,b
      // from the environment and then --purpose c, the list goes from the defaults to a, b and
      // ends as c alone.
      cl_.options.purposes.clear();
    }
    return Dispatch();
  }
  Result<CommandLine> Finish() {
    // This has to wait until the end, since the two may come in either order or from different
    // sources. Both empty passes and means plain HTTP.
    if (cl_.options.tls_cert.empty() != cl_.options.tls_key.empty()) {
      return Status::Error("--tls-cert and --tls-key go together");
    }
    return cl_;
  }
  // Lets ParseCommandLine set help and version, which do not pass through Apply.
  CommandLine& cl() { return cl_; }

 private:
  Result<std::string> Value(bool allow_empty = false) {
    if (!value_) return Status::Error(fmt::format("{} needs a value", name_));
    if (!allow_empty && value_->empty()) {
      return Status::Error(fmt::format("{} needs a non-empty value", name_));
    }
    return *value_;
  }
  // Both bounds are inclusive. For --port, "70000" parses as an int but exceeds 65535, so it gets
  // the same message as text that is no number.
  template <typename T>
  Result<T> Number(T min, T max) {
    Result<std::string> text = Value();
    if (!text.ok()) return text.status();
    std::optional<T> n = ParseNumber<T>(text.value());
    if (!n || *n < min || *n > max) {
      return Status::Error(fmt::format("{} needs a whole number from {} to {}", name_, min, max));
    }
    return *n;
  }

  Status Dispatch() {
    ServerOptions& o = cl_.options;
    auto set_string = [&](std::string* out, bool allow_empty = false) -> Status {
      Result<std::string> v = Value(allow_empty);
      if (!v.ok()) return v.status();
      *out = v.value();
      return Status();
    };
    if (name_ == "--quiet") {
      // Switches only one way: a variable set to 0 adds no entry, so this branch is not reached
      // for it.
      o.log_requests = false;
    } else if (name_ == "--host") {
      return set_string(&o.host);
    } else if (name_ == "--port") {
      Result<int> v = Number<int>(0, 65535);
      if (!v.ok()) return v.status();
      o.port = v.value();
    } else if (name_ == "--key") {
      Result<std::string> v = Value();
      if (!v.ok()) return v.status();
      AddKey(v.value());
    } else if (name_ == "--key-file") {
      return ReadKeyFile();
    } else if (name_ == "--max-upload-bytes") {
      // The upper bound is half the type's range, so even twice the limit fits in uint64_t.
      Result<uint64_t> v = Number<uint64_t>(1, std::numeric_limits<uint64_t>::max() / 2);
      if (!v.ok()) return v.status();
      o.max_upload_bytes = v.value();
    } else if (name_ == "--data-dir" || name_ == "--seed") {
      Result<std::string> v = Value();
      if (!v.ok()) return v.status();
      (name_ == "--data-dir" ? o.data_dir : o.seed_dir) = v.value();
    } else if (name_ == "--purpose") {
      Result<std::string> v = Value();
      if (!v.ok()) return v.status();
      o.purposes.push_back(v.value());
    } else if (name_ == "--tls-cert" || name_ == "--tls-key") {
      // Empty values are allowed here, so the command line can undo a certificate and key set in
      // the environment by giving both as empty.
      return set_string(name_ == "--tls-cert" ? &o.tls_cert : &o.tls_key, true);
    } else if (name_ == "--threads") {
      Result<int> v = Number<int>(1, 1024);
      if (!v.ok()) return v.status();
      o.threads = v.value();
    } else if (name_ == "--journal-limit") {
      // The upper bound is 16777216 entries.
      Result<size_t> v = Number<size_t>(0, size_t{1} << 24);
      if (!v.ok()) return v.status();
      o.journal_limit = v.value();
    } else if (name_ == "--public-url") {
      Result<std::string> v = Value();
      if (!v.ok()) return v.status();
      std::string url = v.value();
      while (!url.empty() && url.back() == '/') url.pop_back();
      bool scheme = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
      // Allows visible ASCII only, without the quote and the backslash, which would need escaping
      // inside a quoted string.
      bool clean = std::all_of(url.begin(), url.end(), [](unsigned char c) {
        return c > 0x20 && c < 0x7f && c != '"' && c != '\\';
      });
      if (!scheme || !clean || url.find('/', url.find("//") + 2) != std::string::npos) {
        return Status::Error("--public-url needs http(s)://HOST[:PORT]");
      }
      o.public_url = url;
    } else if (name_ == "--log-format") {
      Result<std::string> v = Value();
      if (!v.ok()) return v.status();
      if (v.value() != "text" && v.value() != "json") {
        return Status::Error("--log-format needs text or json");
      }
      o.log_json = v.value() == "json";
    }
    return Status();
  }

  // One key a line; blank lines and lines starting with '#' are skipped. Nothing of the
  // file's content is ever echoed.
  Status ReadKeyFile() {
    Result<std::string> path = Value();
    if (!path.ok()) return path.status();
    std::ifstream in(path.value(), std::ios::binary);
    // The path is left out of the message, in line with the rule that no option value is echoed.
    if (!in) return Status::Error("--key-file: the file cannot be read");
    size_t found = 0;
    for (std::string line; std::getline(in, line);) {
      // Trimming also removes the CR of a CRLF line ending, which the binary mode leaves in place.
      // A '#' further along the line stays part of the key.
      line = Trim(line);
      if (line.empty() || line[0] == '#') continue;
      AddKey(line);
      ++found;
    }
    // An empty key list means that any key is accepted, so a file without keys must be an error
    // rather than silently lift the restriction.
    if (found == 0) return Status::Error("--key-file: the file holds no key");
    return Status();
  }

  // Keys from --key and --key-file add up; those of the command line replace
  // those of the environment, whichever option gave either.
  void AddKey(const std::string& key) {
    const KeySource source = from_env_ ? KeySource::kEnvironment : KeySource::kCommandLine;
    // With a,b from the environment, --key-file on the command line clears them at its first key;
    // a --key after it has the same source and is added.
    if (keys_from_ != source) {
      keys_from_ = source;
      cl_.options.keys.clear();
    }
    cl_.options.keys.push_back(key);
  }

  // kNone differs from both real sources, so the first key is always seen as a change of source.
  enum class KeySource { kNone, kEnvironment, kCommandLine };

  CommandLine cl_;
  // The option being applied, overwritten by each Apply; Value and the error messages read it from
  // here.
  std::string name_;
  std::optional<std::string> value_;
  bool from_env_ = false;  // of the option being applied
  KeySource keys_from_ = KeySource::kNone;
  bool purposes_from_env_ = false;
  bool purposes_from_cli_ = false;
};

// Names must match exactly, with no abbreviations. The pointer is into the constant table, so it
// stays valid; null means an unknown name.
const OptionName* FindOption(const std::string& name) {
  for (const OptionName& o : kOptions) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

}  // namespace

std::string VersionText() { return fmt::format("tolvex-emulator {}", TOLVEX_EMULATOR_VERSION); }

// The defaults in this text are written by hand and must be kept in step with ServerOptions:
// 33554432, for instance, is its 32 << 20.
std::string Usage() {
  return R"(usage: tolvex-emulator [options]

  --host HOST               address to listen on (default 127.0.0.1)
  --port PORT               port to listen on; 0 picks a free one (default 12111)
  --key KEY                 accepted secret key; repeatable. Without any, every non-empty
                            key is accepted. Prefer --key-file: a command line is visible
                            to every user of the machine
  --key-file FILE           accepted secret keys, one a line ('#' starts a comment line)
  --max-upload-bytes N      largest accepted file, in bytes (default 33554432)
  --data-dir DIR            keep uploads durably in DIR (default: in memory). DIR must be
                            new, empty, or one that the emulator made
  --purpose P               accepted upload purpose; repeatable, replaces the defaults
                            (dispute_evidence, identity_document)
  --tls-cert FILE           PEM certificate chain; with --tls-key, serve HTTPS
  --tls-key FILE            PEM private key
  --threads N               threads serving the connections (default 4)
  --journal-limit N         requests kept by GET /__admin/requests (default 10000; 0 = off)
  --public-url URL          scheme://host[:port] for the records' URLs (default: the
                            listening address, or the request's Host on 0.0.0.0 and ::)
  --seed DIR                upload every regular file of DIR at start-up and after each
                            reset, with the first accepted purpose
  --log-format FORMAT       text (default) or json: one line per request on stderr
  --quiet                   no per-request log lines on stderr
  --version                 the version
  --help                    this text

Every option can also be set by an environment variable: TOLVEX_EMULATOR_ and the option's
name in upper case with '_' for '-' (TOLVEX_EMULATOR_PORT, TOLVEX_EMULATOR_KEY_FILE, ...).
Repeatable options take a comma-separated list there; --quiet takes 1 or 0. The command line
wins over the environment.
)";
}

Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args, const GetEnv& getenv) {
  std::vector<Given> given;
  for (const OptionName& o : kOptions) {
    // An empty GetEnv function turns the environment off altogether.
    const char* env = getenv ? getenv(EnvName(o.name).c_str()) : nullptr;
    if (env == nullptr) continue;
    std::string text = env;
    if (o.flag) {
      std::string lower = text;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (lower == "1" || lower == "true" || lower == "yes") {
        // An empty variable counts as off here, unlike for the options that take a value.
        given.push_back({o.name, std::nullopt, true});
      } else if (lower != "0" && lower != "false" && lower != "no" && !lower.empty()) {
        return Status::Error(fmt::format("{} needs 1 or 0", EnvName(o.name)));
      }
    } else if (o.repeatable) {
      std::stringstream list(text);
      const size_t before = given.size();
      for (std::string item; std::getline(list, item, ',');) {
        item = Trim(item);
        // Empty items are dropped, so "a,,b" gives two entries.
        if (!item.empty()) given.push_back({o.name, item, true});
      }
      // Set but empty is a mistake (a CI secret that did not arrive), not "none": for the keys
      // it would open the emulator to any key.
      if (given.size() == before) {
        return Status::Error(fmt::format("{} needs a non-empty value", EnvName(o.name)));
      }
    } else {
      // An empty text is passed on as it is; Parser::Value refuses it, except for the two TLS
      // options.
      given.push_back({o.name, text, true});
    }
  }

  Parser parser;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inline_value;
    // Splits at the first '=' only, so "--key=a=b" gives the value "a=b". Arguments without
    // leading dashes are not split.
    if (size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "--help" || name == "-h" || name == "--version") {
      if (inline_value) return Status::Error(fmt::format("{} takes no value", name));
      (name == "--version" ? parser.cl().version : parser.cl().help) = true;
      // Parsing goes on after --help or --version, so a mistake in a later argument is still
      // reported.
      continue;
    }
    const OptionName* option = FindOption(name);
    if (option == nullptr) {
      // Only the part before '=' is echoed: a mistyped option may carry a secret key.
      if (name.rfind("--", 0) == 0) return Status::Error(fmt::format("unknown option {}", name));
      // Gives the position instead of the text, because a stray argument may be a key.
      return Status::Error(fmt::format("unexpected argument #{}", i));
    }
    if (option->flag) {
      if (inline_value) return Status::Error(fmt::format("{} takes no value", name));
      given.push_back({name, std::nullopt, false});
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= args.size()) return Status::Error(fmt::format("{} needs a value", name));
      // Takes the next argument whatever it looks like, even with leading dashes, and steps over
      // it so that it is not read as an option.
      inline_value = args[++i];
    }
    given.push_back({name, std::move(inline_value), false});
  }
  // The environment first, so that the command line overrides it.
  std::stable_partition(given.begin(), given.end(), [](const Given& g) { return g.from_env; });
  // The partition is stable, so each source keeps its own order, and of "--port 1 --port 2" the
  // last one wins.
  for (const Given& g : given) {
    if (Status s = parser.Apply(g); !s.ok()) return s;
  }
  return parser.Finish();
}

}  // namespace tolvex::emulator
