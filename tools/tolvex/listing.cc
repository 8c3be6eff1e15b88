// `get` and `list`: records, one per line.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "commands.h"
#include "format.h"
#include "tolvex/fileupload_list.h"

namespace tolvex::cli {
namespace {

std::string ListLine(const FileUpload& f) {
  return fmt::format("{}  {}  {:>10}  {:<18}  {}", f.ID, UtcTime(f.Created), f.Size, f.Purpose,
                     f.Mime);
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
  Print("url       " + f.URL);
  return Flushed();
}

int RunList(const Session& session, const ListArgs& args) {
  FileUploadListParams params;
  params.limit = args.limit;
  params.purpose = args.purpose;
  params.starting_after = args.starting_after;
  // Records of another purpose are left out here too, in case the service
  // does not filter.
  auto show = [&](const FileUpload& f) {
    if (!args.purpose.empty() && f.Purpose != args.purpose) return;
    Print(session.json ? JsonLine(RecordJson(f)) : ListLine(f));
  };
  if (args.all) {
    if (!params.limit) params.limit = 100;  // fewer round trips for the same records
    fileupload::ListIterator it = session.client.ListAll(params);
    while (it.Next()) show(it.FileUpload());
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
