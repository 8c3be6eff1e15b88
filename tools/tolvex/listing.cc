// `get` and `list`: records, one per line.

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

#include "commands.h"
#include "format.h"
#include "tolvex/fileupload_list.h"

namespace tolvex::cli {
namespace {

std::string ListLine(const FileUpload& f) {
  return fmt::format("{}  {}  {:>10}  {:<18}  {:<15}  {}", f.ID, UtcTime(f.Created), f.Size,
                     f.Purpose, f.Mime, f.filename);
}

void Print(const std::string& line) { fmt::print("{}\n", Printable(line)); }

// The C library holds what was printed until its buffer fills or the
// process ends: a full disk shows only when it is flushed.
int Flushed() {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return kExitOk;
  fmt::print(stderr, "tolvex: cannot write to standard output: {}\n", std::strerror(errno));
  return kExitFailed;
}

int Fail(const std::string& what, const Status& err) {
  std::fflush(stdout);
  fmt::print(stderr, "tolvex: {}: {}\n", Printable(what), Printable(DescribeError(err)));
  return kExitFailed;
}

}  // namespace

bool ListFilter::Takes(const FileUpload& f) const {
  return (purpose.empty() || f.Purpose == purpose) && (!created_gte || f.Created >= *created_gte) &&
         (!created_lte || f.Created <= *created_lte);
}

std::optional<int64_t> ParseTime(const std::string& text) {
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    try {
      return std::stoll(text);
    } catch (const std::out_of_range&) {
      return std::nullopt;
    }
  }
  for (const char* form :
       {"%Y-%m-%dT%H:%M:%SZ", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S", "%Y-%m-%d"}) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), form, &tm);
    if (end != nullptr && *end == '\0') return static_cast<int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

int RunGet(const Session& session, const std::string& id) {
  Result<FileUpload> r = session.client.Get(id);
  if (!r.ok()) return Fail("get " + id, r.err);
  const FileUpload& f = *r.value;
  if (session.json) {
    Print(JsonLine(RecordJson(f)));
    return Flushed();
  }
  Print("id        " + f.ID);
  Print(fmt::format("created   {} ({})", UtcTime(f.Created), f.Created));
  Print(fmt::format("size      {} ({})", f.Size, HumanBytes(static_cast<double>(f.Size))));
  Print("purpose   " + f.Purpose);
  Print("mimetype  " + f.Mime);
  Print("filename  " + f.filename);
  Print("url       " + f.URL);
  return Flushed();
}

int RunList(const Session& session, const ListArgs& args) {
  FileUploadListParams params;
  params.limit = args.limit;
  params.purpose = args.filter.purpose;
  params.starting_after = args.starting_after;
  // Records of another purpose are left out here too, in case the service
  // does not filter; the range of times is the tool's alone.
  auto show = [&](const FileUpload& f) {
    if (!args.filter.Takes(f)) return;
    Print(session.json ? JsonLine(RecordJson(f)) : ListLine(f));
  };
  if (args.all) {
    if (!params.limit) params.limit = 100;  // fewer round trips for the same records
    fileupload::ListIterator it = session.client.ListAll(params);
    while (it.Next()) {
      show(it.FileUpload());
      // Newest first: past the range's start, every later record is older still.
      if (args.filter.created_gte && it.FileUpload().Created < *args.filter.created_gte) break;
    }
    if (!it.err().ok()) return Fail("list", it.err());
    return Flushed();
  }
  Result<FileUploadList> page = session.client.List(params);
  if (!page.ok()) return Fail("list", page.err);
  for (const FileUpload& f : page.value->data) show(f);
  if (const int status = Flushed(); status != kExitOk) return status;
  if (page.value->has_more && !page.value->data.empty() && !session.quiet) {
    fmt::print(stderr, "More uploads follow: --all lists them all, or --starting-after {}.\n",
               Printable(page.value->data.back().ID));
  }
  return kExitOk;
}

}  // namespace tolvex::cli
