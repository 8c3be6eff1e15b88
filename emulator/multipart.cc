/*
 * Splits a multipart/form-data body into parts while it arrives in pieces of any size. Feed
 * appends each piece to pending_ and runs a state machine over it: preamble, delimiter, header
 * block, content, then delimiter again, until "--" after a delimiter closes the body. ParseHead
 * turns a header block into the PartHead given to on_part_, and the content that follows goes to
 * on_data_. A state that lacks the bytes to decide returns true and leaves them in pending_ for
 * the next call. A failure is final, so later calls to Feed return false.
 */
#include "emulator/multipart.h"

#include <strings.h>

#include <boost/beast/http/rfc7230.hpp>

namespace tolvex::emulator {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

boost::beast::string_view AsBeast(std::string_view s) { return {s.data(), s.size()}; }

bool IEquals(std::string_view a, std::string_view b) {
  // The sizes must match first: strncasecmp is bounded by a's length alone and could read past the
  // end of a shorter b.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The text of a parameter value: a token as it is, a quoted-string without its quotes and
// with its backslash escapes undone.
std::string ParamValue(std::string_view v) {
  // At least two characters are needed, so that a lone quote is not taken for both the opening and
  // the closing one.
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  v = v.substr(1, v.size() - 2);
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as a character.
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out.push_back(v[i]);
  }
  return out;
}

}  // namespace

MultipartReader::MultipartReader(std::string boundary, Limits limits, OnPart on_part,
                                 OnData on_data)
    : delimiter_("\r\n--" + boundary),
      limits_(limits),
      on_part_(std::move(on_part)),
      on_data_(std::move(on_data)),
      // The first delimiter may open the body without a line break before it.
      pending_("\r\n") {}

std::optional<std::string> MultipartReader::Boundary(std::string_view content_type) {
  size_t semi = content_type.find(';');
  // Without a ';' the whole text is compared as the type; the next line then refuses it for want
  // of a boundary.
  if (!IEquals(Trim(content_type.substr(0, semi)), "multipart/form-data")) return std::nullopt;
  if (semi == std::string_view::npos) return std::nullopt;
  namespace http = boost::beast::http;
  // The list starts at the ';' itself because Beast's param_list expects one before each
  // parameter.
  for (const auto& [name, value] : http::param_list(AsBeast(content_type.substr(semi)))) {
    if (!IEquals(std::string_view(name.data(), name.size()), "boundary")) continue;
    std::string b = ParamValue(std::string_view(value.data(), value.size()));
    // The first boundary parameter decides: a bad one is refused, and no later one is tried.
    if (b.empty() || b.size() > 70) return std::nullopt;
    return b;
  }
  return std::nullopt;
}

// Returns false so that callers can leave with "return Fail(...)".
bool MultipartReader::Fail(std::string why) {
  state_ = State::kFailed;
  error_ = std::move(why);
  pending_.clear();
  return false;
}

bool MultipartReader::ParseHead(std::string_view block) {
  PartHead head;
  bool form_data = false;
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Fail("a part header without ':'");
    std::string_view name = line.substr(0, colon);
    std::string_view value = Trim(line.substr(colon + 1));
    if (IEquals(name, "Content-Type")) {
      head.content_type = std::string(value);
    } else if (IEquals(name, "Content-Disposition")) {
      size_t semi = value.find(';');
      // A later Content-Disposition line overrides this verdict of an earlier one.
      form_data = IEquals(Trim(value.substr(0, semi)), "form-data");
      if (!form_data || semi == std::string_view::npos) continue;
      namespace http = boost::beast::http;
      for (const auto& [param, v] : http::param_list(AsBeast(value.substr(semi)))) {
        std::string_view p(param.data(), param.size());
        std::string text = ParamValue(std::string_view(v.data(), v.size()));
        if (IEquals(p, "name")) {
          head.name = std::move(text);
        } else if (IEquals(p, "filename")) {
          head.filename = std::move(text);
        }
      }
    }
  }
  // An empty block skips the loop and is refused here, as form_data is still false.
  if (!form_data || head.name.empty()) return Fail("a part without a form-data name");
  ++parts_;
  // Checked before on_part_, so with the default limit of 16 the 17th part is never announced.
  if (parts_ > limits_.max_parts) return Fail("too many parts");
  if (!on_part_(head)) return Fail("stopped");
  return true;
}

bool MultipartReader::Feed(const char* data, size_t n) {
  if (state_ == State::kFailed) return false;
  if (state_ == State::kEpilogue) return true;  // whatever follows the close is ignored
  pending_.append(data, n);
  for (;;) {
    switch (state_) {
      case State::kPreamble: {
        size_t at = pending_.find(delimiter_);
        if (at == std::string::npos) {
          // Keep only what could still be the start of a delimiter.
          size_t keep = std::min(pending_.size(), delimiter_.size() - 1);
          // Dropped bytes add up over all calls, so a preamble sent in small pieces meets the same
          // limit.
          preamble_ += pending_.size() - keep;
          pending_.erase(0, pending_.size() - keep);
          if (preamble_ > limits_.max_preamble_bytes) return Fail("no opening delimiter");
          return true;
        }
        pending_.erase(0, at + delimiter_.size());
        state_ = State::kAfterDelimiter;
        break;
      }
      case State::kAfterDelimiter: {
        // "--" closes the body; otherwise optional blanks, then a line break.
        if (pending_.size() < 2) return true;
        if (pending_.compare(0, 2, "--") == 0) {
          state_ = State::kEpilogue;
          pending_.clear();
          return true;
        }
        size_t i = 0;
        while (i < pending_.size() && (pending_[i] == ' ' || pending_[i] == '\t')) ++i;
        // Without this bound, a sender of endless blanks would make pending_ grow.
        if (i > 64) return Fail("blanks after a delimiter");
        // The line break may be split between two pieces; a lone CR waits here for its LF.
        if (pending_.size() < i + 2) return true;
        if (pending_.compare(i, 2, "\r\n") != 0) return Fail("a delimiter not followed by CRLF");
        pending_.erase(0, i + 2);
        state_ = State::kHead;
        break;
      }
      case State::kHead: {
        size_t end;
        // With no header lines the blank line comes first, and the search below for two line
        // breaks in a row would miss it.
        if (pending_.compare(0, 2, "\r\n") == 0) {
          end = 0;  // a part without any header line
        } else {
          end = pending_.find("\r\n\r\n");
          if (end == std::string::npos) {
            if (pending_.size() > limits_.max_head_bytes)
              return Fail("a part header block too long");
            return true;
          }
        }
        // The check above sees only unfinished blocks; this one catches a long block that arrived
        // together with its end.
        if (end > limits_.max_head_bytes) return Fail("a part header block too long");
        std::string block = pending_.substr(0, end);
        // Removes the blank line too, but not a line break after it: for an empty part, that one
        // begins the next delimiter.
        pending_.erase(0, end == 0 ? 2 : end + 4);
        if (!ParseHead(block)) return false;
        state_ = State::kContent;
        break;
      }
      case State::kContent: {
        size_t at = pending_.find(delimiter_);
        size_t ready = at;
        if (at == std::string::npos) {
          // Holds back one byte less than a delimiter, since the tail may be the start of one.
          // With boundary "abc" the delimiter has 7 bytes, so of 20 pending bytes without a match
          // 14 are handed on and 6 kept.
          ready =
              pending_.size() >= delimiter_.size() ? pending_.size() - (delimiter_.size() - 1) : 0;
        }
        if (ready > 0 && !on_data_(pending_.data(), ready)) return Fail("stopped");
        if (at == std::string::npos) {
          pending_.erase(0, ready);
          return true;
        }
        // The line break before the dashes is part of the delimiter and was not passed on as
        // content.
        pending_.erase(0, at + delimiter_.size());
        state_ = State::kAfterDelimiter;
        break;
      }
      case State::kEpilogue:
        pending_.clear();
        return true;
      case State::kFailed:
        return false;
    }
  }
}

}  // namespace tolvex::emulator
