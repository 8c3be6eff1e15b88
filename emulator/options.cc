#include "emulator/options.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#ifndef TOLVEX_EMULATOR_VERSION
// Used when the build defines no version; --version then prints "tolvex-emulator 0".
#define TOLVEX_EMULATOR_VERSION "0"
#endif

namespace tolvex::emulator {
namespace {

// A refusal of a value; thrown from an option's setter, it leaves the parse with `message`.
// Messages name the option, never the value: values may be secret keys.
[[noreturn]] void Refuse(const std::string& message) { throw CLI::ValidationError(message); }

template <typename T>
T Number(const std::string& name, const std::string& text, T min, T max) {
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < min || value > max) {
    Refuse(fmt::format("{} needs a whole number from {} to {}", name, min, max));
  }
  return value;
}

std::string Trim(std::string text) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
  // base() of the reverse iterator points just past the last non-blank character. Text of blanks
  // alone is already empty here.
  text.erase(std::find_if_not(text.rbegin(), text.rend(), blank).base(), text.end());
  return text;
}

// One option. CLI11 reads it from the command line or, when the command line does not give
// it (nor any option of its `group`), from TOLVEX_EMULATOR_<NAME>; `set` then takes each
// value in turn (a flag: none), and refuses a bad one with Refuse.
struct OptionDef {
  std::string name;        // "--key-file"
  std::string value_name;  // "FILE"; empty for a flag
  std::string help;
  std::function<void(const std::string&)> set;
  bool repeatable = false;   // the environment gives a comma-separated list
  bool allow_empty = false;  // "" is a value (else refused)
  std::string group = {};    // options whose command-line values replace all of the group's
                             // environment values; empty: the option alone
};

// TOLVEX_EMULATOR_ and the option's name without dashes, upper case, '-' as '_'.
std::string EnvName(std::string_view option) {
  std::string name = "TOLVEX_EMULATOR_";
  for (char c : option.substr(2)) {
    name.push_back(c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return name;
}

// The command line's definition and what parsing it gives.
class Parser {
 public:
  Parser() {
    ServerOptions& o = cl_.options;
    auto text = [](std::string* out) { return [out](const std::string& v) { *out = v; }; };
    auto path = [](std::optional<std::filesystem::path>* out) {
      return [out](const std::string& v) { *out = v; };
    };
    Add({"--host", "HOST", "address to listen on (default 127.0.0.1)", text(&o.host)});
    Add({"--port", "PORT", "port to listen on; 0 picks a free one (default 12111)",
         [&o](const std::string& v) { o.port = Number<int>("--port", v, 0, 65535); }});
    Add({"--key", "KEY",
         "accepted secret key; repeatable. Without any, every non-empty key is accepted. Prefer "
         "--key-file: a command line is visible to every user of the machine",
         [&o](const std::string& v) { o.keys.push_back(v); }, true, false, "keys"});
    Add({"--key-file", "FILE", "accepted secret keys, one a line ('#' starts a comment line)",
         [&o](const std::string& v) { ReadKeyFile(v, &o.keys); }, false, false, "keys"});
    Add({"--max-upload-bytes", "N", "largest accepted file, in bytes (default 33554432)",
         [&o](const std::string& v) {
           o.max_upload_bytes = Number<uint64_t>("--max-upload-bytes", v, 1,
                                                 std::numeric_limits<uint64_t>::max() / 2);
         }});
    Add({"--data-dir", "DIR",
         "keep uploads durably in DIR (default: in memory). DIR must be new, empty, or one that "
         "the emulator made",
         path(&o.data_dir)});
    Add({"--purpose", "P",
         "accepted upload purpose; repeatable, replaces the defaults (dispute_evidence, "
         "identity_document)",
         [this, &o](const std::string& v) {
           if (!purposes_given_) o.purposes.clear();
           purposes_given_ = true;
           o.purposes.push_back(v);
         },
         true});
    Add({"--tls-cert", "FILE", "PEM certificate chain; with --tls-key, serve HTTPS",
         text(&o.tls_cert), false, true});
    Add({"--tls-key", "FILE", "PEM private key", text(&o.tls_key), false, true});
    Add({"--threads", "N", "threads serving the connections (default 4)",
         [&o](const std::string& v) { o.threads = Number<int>("--threads", v, 1, 1024); }});
    Add({"--journal-limit", "N", "requests kept by GET /__admin/requests (default 10000; 0 = off)",
         [&o](const std::string& v) {
           o.journal_limit = Number<size_t>("--journal-limit", v, 0, size_t{1} << 24);
         }});
    Add({"--public-url", "URL",
         "scheme://host[:port] for the records' URLs (default: the listening address, or the "
         "request's Host on 0.0.0.0 and ::)",
         [&o](const std::string& v) { o.public_url = PublicUrl(v); }});
    Add({"--seed", "DIR",
         "upload every regular file of DIR at start-up and after each reset, with the first "
         "accepted purpose",
         path(&o.seed_dir)});
    Add({"--log-format", "FORMAT", "text (default) or json: one line per request on stderr",
         [&o](const std::string& v) {
           if (v != "text" && v != "json") Refuse("--log-format needs text or json");
           o.log_json = v == "json";
         }});
    Add({"--quiet", "", "no per-request log lines on stderr",
         [&o](const std::string&) { o.log_requests = false; }});
    Add({"--rate-limit", "N",
         "requests a second allowed per secret key, and the burst; 0 = off (default 0)",
         [&o](const std::string& v) {
           o.rate_limit = Number<int>("--rate-limit", v, 0, 1000000);
         }});
    Add({"--rate-limit-retry-after", "", "refusals for the rate carry Retry-After",
         [&o](const std::string&) { o.rate_limit_retry_after = true; }});

    app_.set_help_flag("-h,--help", "this text")->disable_flag_override();
    app_.set_version_flag("--version", VersionText(), "the version")->disable_flag_override();
    // Reported by Parse without their values: CLI11's own message would quote them.
    app_.allow_extras();
    app_.footer(
        "Every option can also be set by an environment variable: TOLVEX_EMULATOR_ and the "
        "option's name in upper case with '_' for '-' (TOLVEX_EMULATOR_PORT, "
        "TOLVEX_EMULATOR_KEY_FILE, ...). Repeatable options take a comma-separated list there; "
        "flags (--quiet, --rate-limit-retry-after) take 1 or 0. The command line wins over the "
        "environment.");
    app_.get_formatter()->column_width(28);
  }

  std::string Help() const { return app_.help(); }

  Result<CommandLine> Parse(const std::vector<std::string>& args) {
    try {
      // CLI11 takes the arguments last first, without argv[0].
      std::vector<std::string> reversed(args.rbegin(), args.rend() - (args.empty() ? 0 : 1));
      app_.parse(reversed);
      if (Status s = Unexpected(args); !s.ok()) return s;
      const std::vector<CLI::Option*>& given = app_.parse_order();
      auto on_command_line = [&](const OptionDef& def) {
        return std::find(given.begin(), given.end(), app_.get_option(def.name)) != given.end();
      };
      auto group_on_command_line = [&](const OptionDef& def) {
        return !def.group.empty() &&
               std::any_of(defs_.begin(), defs_.end(), [&](const OptionDef& o) {
                 return o.group == def.group && on_command_line(o);
               });
      };
      for (size_t i = 0; i < defs_.size(); ++i) {
        const OptionDef& def = defs_[i];
        const bool flag = def.value_name.empty();
        if (on_command_line(def)) {
          flag ? def.set("") : Apply(def, values_[i]);
        } else if (group_on_command_line(def)) {
          continue;  // the command line's values replace the environment's
        } else if (flag && !values_[i].empty()) {
          if (FlagFromEnvironment(def, values_[i].front())) def.set("");
        } else if (!values_[i].empty()) {
          // Refused under the variable's name: that is where the value came from.
          try {
            Apply(def, FromEnvironment(def, values_[i].front()));
          } catch (const CLI::ValidationError& e) {
            std::string why = e.what();
            if (why.rfind(def.name, 0) == 0) why.replace(0, def.name.size(), EnvName(def.name));
            Refuse(why);
          }
        } else if (const char* env = std::getenv(EnvName(def.name).c_str());
                   env && !flag && !def.allow_empty) {
          // CLI11 skips a variable that is set but empty. Here that is a mistake (a CI secret
          // that did not arrive), not "none": for the keys it would open the emulator to any key.
          Refuse(fmt::format("{} needs a non-empty value", EnvName(def.name)));
        }
      }
    } catch (const CLI::CallForHelp&) {
      cl_.help = true;
    } catch (const CLI::CallForVersion&) {
      cl_.version = true;
    } catch (const CLI::ParseError& e) {
      return Status::Error(e.what());
    }
    if (cl_.options.tls_cert.empty() != cl_.options.tls_key.empty()) {
      return Status::Error("--tls-cert and --tls-key go together");
    }
    return cl_;
  }

 private:
  void Add(OptionDef def) {
    const std::string env = EnvName(def.name);
    // Kept as text: CLI11's conversions would quote a bad value in their messages.
    std::vector<std::string>& values = values_.emplace_back();
    if (def.value_name.empty()) {
      app_.add_flag(def.name, values, def.help)->disable_flag_override()->envname(env);
    } else {
      app_.add_option(def.name, values, def.help)
          ->type_name(def.value_name)
          ->expected(1)
          ->multi_option_policy(def.repeatable ? CLI::MultiOptionPolicy::TakeAll
                                               : CLI::MultiOptionPolicy::TakeLast)
          ->envname(env);
    }
    defs_.push_back(std::move(def));
  }

  void Apply(const OptionDef& def, const std::vector<std::string>& values) {
    for (const std::string& v : values) {
      if (v.empty() && !def.allow_empty)
        Refuse(fmt::format("{} needs a non-empty value", def.name));
      def.set(v);
    }
  }

  // The value CLI11 read from the option's variable; a repeatable option's is a list.
  static std::vector<std::string> FromEnvironment(const OptionDef& def, const std::string& text) {
    if (!def.repeatable) return {text};
    std::vector<std::string> values;
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');) {
      item = Trim(item);
      if (!item.empty()) values.push_back(item);
    }
    if (values.empty()) Refuse(fmt::format("{} needs a non-empty value", EnvName(def.name)));
    return values;
  }

  static bool FlagFromEnvironment(const OptionDef& def, std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (text == "1" || text == "true" || text == "yes") return true;
    if (text == "0" || text == "false" || text == "no") return false;
    Refuse(fmt::format("{} needs 1 or 0", EnvName(def.name)));
  }

  // Only the part before '=' is echoed: a mistyped option may carry a secret key.
  Status Unexpected(const std::vector<std::string>& args) const {
    std::vector<std::string> extras = app_.remaining();
    if (extras.empty()) return Status();
    const std::string& first = extras.front();
    if (first.rfind("--", 0) == 0) {
      return Status::Error(fmt::format("unknown option {}", first.substr(0, first.find('='))));
    }
    auto at = std::find(args.begin() + 1, args.end(), first);
    return Status::Error(fmt::format("unexpected argument #{}", at - args.begin()));
  }

  // One key a line; blank lines and lines starting with '#' are skipped. Nothing of the
  // file's content is ever echoed.
  static void ReadKeyFile(const std::string& path, std::vector<std::string>* keys) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Refuse("--key-file: the file cannot be read");
    size_t found = 0;
    for (std::string line; std::getline(in, line);) {
      line = Trim(line);
      if (line.empty() || line[0] == '#') continue;
      keys->push_back(line);
      ++found;
    }
    if (found == 0) Refuse("--key-file: the file holds no key");
  }

  static std::string PublicUrl(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    bool scheme = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
    bool clean = std::all_of(url.begin(), url.end(), [](unsigned char c) {
      return c > 0x20 && c < 0x7f && c != '"' && c != '\\';
    });
    if (!scheme || !clean || url.find('/', url.find("//") + 2) != std::string::npos) {
      Refuse("--public-url needs http(s)://HOST[:PORT]");
    }
    return url;
  }

  CommandLine cl_;
  bool purposes_given_ = false;
  std::vector<OptionDef> defs_;
  // Where CLI11 puts each option's command-line values, in the order of defs_ (a deque, so
  // that the references CLI11 holds stay valid).
  std::deque<std::vector<std::string>> values_;
  CLI::App app_{"Serves the file-upload API locally until SIGINT or SIGTERM.", "tolvex-emulator"};
};

}  // namespace

std::string VersionText() { return fmt::format("tolvex-emulator {}", TOLVEX_EMULATOR_VERSION); }

std::string Usage() { return Parser().Help(); }

Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  return Parser().Parse(args);
}

}  // namespace tolvex::emulator
