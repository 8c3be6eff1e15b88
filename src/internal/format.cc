/*
 * Text helpers for quoting strings, writing and repairing JSON text, formatting durations,
 * escaping URLs and looking up headers. Quote, AppendJSONString and ReplaceInvalidJSONText share
 * one strict UTF-8 decoder, so they agree on which bytes are invalid, though each writes those
 * bytes differently. The helpers keep no state between calls. Some return views into their
 * arguments, which must then outlive the result.
 */
#include "internal/format.h"

#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tolvex::internal {
namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Decodes one UTF-8 sequence at the start of `s`. Returns the code point and
// sets `size`; an invalid sequence (overlong, surrogate, truncated, beyond
// U+10FFFF) gives -1 with size 1, so that each bad byte is reported alone.
int32_t DecodeRune(std::string_view s, size_t* size) {
  // `s` must not be empty, since its first byte is read unchecked. Later bytes go through `cont`,
  // which checks the length before it reads.
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  auto cont = [&](size_t i, uint8_t lo = 0x80, uint8_t hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  const uint8_t c = b(0);
  *size = 1;
  if (c < 0x80) return c;
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms, so the range begins at 0xC2. For
  // example, C3 A9 gives 3 << 6 | 0x29 = U+00E9.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    *size = 2;
    return (c & 0x1F) << 6 | (b(1) & 0x3F);
  }
  if (c >= 0xE0 && c <= 0xEF) {
    // The second byte's range is narrowed for two leads: after E0 a byte below A0 would be
    // overlong, and after ED one above 9F would be a surrogate.
    const uint8_t lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) {
      *size = 3;
      return (c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    }
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // In the same way, F0 needs at least 90 to avoid an overlong form, and F4 at most 8F to stay
    // within U+10FFFF.
    const uint8_t lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      *size = 4;
      return (c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    }
  }
  return -1;
}

// Whether a character prints: letters, marks, numbers, punctuation, symbols
// and the ASCII space. Controls, format characters, separators other than the
// space, private-use characters and noncharacters do not; unassigned code
// points are not told apart (there is no table of them here).
bool IsPrint(int32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Covers the C1 controls, the no-break space (A0) and the soft hyphen (AD).
  if (r <= 0xA0 || r == 0xAD) return false;
  struct Range {
    int32_t lo, hi;
  };
  static constexpr Range kNotPrint[] = {
      {0x0600, 0x0605},    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
      {0x3000, 0x3000},    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
      {0xF0000, 0x10FFFF},
  };
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF
  // The ranges must stay sorted and apart: the first one that starts above `r` ends the search
  // with true.
  for (const Range& range : kNotPrint) {
    if (r < range.lo) return true;
    if (r <= range.hi) return false;
  }
  return true;
}

// Writes exactly `digits` digits, high ones first, padded with zeros; higher bits of `v` are
// dropped. The value 0xA with two digits gives "0a".
void AppendHex(std::string* out, uint32_t v, int digits, const char* hex) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out->push_back(hex[(v >> shift) & 0xF]);
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must have checked the character with IsHex. Setting bit 0x20 turns 'A' to 'F' into
// lower case, so 'B' and 'b' both give 11.
int HexValue(char c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    // Printable ASCII other than the quote and the backslash, the bulk of
    // any path, goes as it is, a run at a time.
    size_t run = i;
    // Whether char is signed or not, a byte of 0x80 or more fails one of the two range tests and
    // goes to the decoder.
    while (run < s.size() && s[run] >= 0x20 && s[run] < 0x7F && s[run] != '"' && s[run] != '\\')
      ++run;
    out.append(s.substr(i, run - i));
    if ((i = run) == s.size()) break;
    size_t size;
    const int32_t r = DecodeRune(s.substr(i), &size);
    if (r < 0) {
      out += "\\x";
      AppendHex(&out, static_cast<uint8_t>(s[i]), 2, kHexLower);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(i, size));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // The controls with short names were handled above, so this takes the remaining ASCII
          // ones: byte 01 becomes \x01.
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            AppendHex(&out, r, 2, kHexLower);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(&out, r, 4, kHexLower);
          } else {
            out += "\\U";
            AppendHex(&out, r, 8, kHexLower);
          }
      }
    }
    i += size;
  }
  out.push_back('"');
  return out;
}

// Appends `s` as a JSON string literal, quotes included. Besides what JSON requires, it escapes <,
// > and &, so that the result can sit inside HTML, and U+2028 and U+2029, which older JavaScript
// took as line ends.
void AppendJSONString(std::string* out, std::string_view s) {
  out->push_back('"');
  size_t start = 0;  // the run of bytes copied as they are
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out->append(s.substr(start, i - start));
      switch (c) {
        case '"':
          *out += "\\\"";
          break;
        case '\\':
          *out += "\\\\";
          break;
        case '\n':
          *out += "\\n";
          break;
        case '\r':
          *out += "\\r";
          break;
        default:
          *out += "\\u00";
          AppendHex(out, c, 2, kHexLower);
      }
      // The escaped byte has been written in its new form, so the next run starts after it.
      start = ++i;
      continue;
    }
    size_t size;
    const int32_t r = DecodeRune(s.substr(i), &size);
    // Valid characters simply extend the run; only the two separators and invalid bytes break it.
    if (r >= 0 && r != 0x2028 && r != 0x2029) {
      i += size;
      continue;
    }
    out->append(s.substr(start, i - start));
    if (r < 0) {
      *out += "\\ufffd";
    } else {
      *out += "\\u";
      AppendHex(out, r, 4, kHexLower);
    }
    start = i += size;
  }
  out->append(s.substr(start));
  out->push_back('"');
}

// Writes a duration with its largest fitting units: 1,500 ns is "1.5µs" and 90.5 seconds is
// "1m30.5s". Once hours appear, minutes and seconds stay even when zero, so one hour is "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool negative = ns < 0;
  // Negating after the cast to unsigned is defined even for the smallest int64_t, whose positive
  // value does not fit in the signed type.
  uint64_t u = negative ? -static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  // Writes `v` / 10^prec with the fraction's trailing zeros dropped.
  auto fraction = [](uint64_t v, int prec) {
    std::string frac;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const int digit = static_cast<int>(v % 10);
      // Digits come lowest first, so printing starts at the first one that is not zero. For 1500
      // with prec 3 the two zeros are skipped, the 5 is kept and 1 is left as the whole part.
      print = print || digit != 0;
      if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    std::string text = std::to_string(v);
    if (print) text += "." + frac;
    return text;
  };
  std::string out;
  if (u < 1'000'000'000) {
    if (u < 1'000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      out = fraction(u, 3) + "\xC2\xB5s";
    } else {
      out = fraction(u, 6) + "ms";
    }
  } else {
    const uint64_t seconds = u / 1'000'000'000;
    // Only the part below a minute is written here, with its fraction; whole minutes and hours are
    // put in front of it afterwards.
    out = fraction(u % 60'000'000'000, 9) + "s";
    const uint64_t minutes = seconds / 60;
    if (minutes > 0) {
      out = std::to_string(minutes % 60) + "m" + out;
      if (minutes >= 60) out = std::to_string(minutes / 60) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

// Form encoding for keys and values: a space becomes '+', and other reserved bytes become % and
// two upper-case digits, so '/' gives %2F. It works byte by byte, so each byte of a UTF-8
// character is escaped.
void AppendQueryEscaped(std::string* out, std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out->push_back(ch);
    } else if (c == ' ') {
      out->push_back('+');
    } else {
      out->push_back('%');
      AppendHex(out, c, 2, kHexUpper);
    }
  }
}

// Differs from the query form in the space, which becomes %20, because '+' in a path stands for
// itself.
std::string PathSegmentEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      AppendHex(&out, c, 2, kHexUpper);
    }
  }
  return out;
}

// Returns the lowest index at or after `pos` that holds a character of `set`, or npos. The index
// counts from the start of `s`, not from `pos`.
size_t FindFirstOf(std::string_view s, std::string_view set, size_t pos) {
  size_t first = std::string_view::npos;
  for (const char c : set) {
    // Only the part before the best match so far is still worth searching.
    const size_t at = s.substr(0, first).find(c, pos);
    if (at != std::string_view::npos) first = at;
  }
  return first;
}

namespace {

// Whether `text` holds neither a byte outside ASCII nor a backslash, as most
// answers do: then there is nothing to replace.
bool PlainJSONText(std::string_view text) {
  if (text.find('\\') != std::string_view::npos) return false;
  uint64_t seen = 0;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    // OR-ing the words together keeps any high bit that was set, so one test at the end covers
    // every byte. The memcpy allows for text that is not aligned to 8 bytes.
    seen |= word;
  }
  for (; i < text.size(); ++i) seen |= static_cast<uint8_t>(text[i]);
  return (seen & 0x8080808080808080u) == 0;
}

}  // namespace

// The position in the message counts from 1: a NUL right after "ab" is reported at byte 3.
std::optional<std::string> NulByteError(std::string_view text) {
  const size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  return "parse error at byte " + std::to_string(nul + 1) + ": a NUL byte is not JSON text";
}

std::string_view ReplaceInvalidJSONText(std::string_view text, std::string* scratch) {
  if (PlainJSONText(text)) return text;
  size_t copied = 0;  // text[0, copied) is in *scratch already, or needed no change
  bool changed = false;
  auto replace = [&](size_t at, size_t length, std::string_view with) {
    if (!changed) scratch->clear();
    changed = true;
    scratch->append(text.substr(copied, at - copied)).append(with);
    copied = at + length;
  };
  auto hex4 = [&](size_t at) -> int32_t {  // the value of \uXXXX at `at`, or -1
    // The length test comes first, so calling this past the end of the text, as the look for a low
    // surrogate may do, gives -1.
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    int32_t v = 0;
    for (size_t k = at + 2; k < at + 6; ++k) {
      if (!IsHex(text[k])) return -1;
      v = v << 4 | HexValue(text[k]);
    }
    return v;
  };
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c >= 0x80) {
      size_t size = 0;
      if (DecodeRune(text.substr(i), &size) < 0) replace(i, 1, "\xEF\xBF\xBD");
      i += size;
    } else if (c == '"') {
      in_string = !in_string;
      ++i;
    } else if (c == '\\' && in_string) {
      const int32_t v = hex4(i);
      if (v >= 0xD800 && v <= 0xDBFF) {
        const int32_t low = hex4(i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 12;
        } else {
          replace(i, 6, "\\ufffd");
          i += 6;
        }
      } else if (v >= 0xDC00 && v <= 0xDFFF) {
        replace(i, 6, "\\ufffd");
        i += 6;
      } else {
        i += 2;  // any other escape, whose second byte cannot end the string
      }
    } else {
      ++i;
    }
  }
  if (!changed) return text;
  scratch->append(text.substr(copied));
  return *scratch;
}

// On failure *bad views up to three bytes of `s` from the faulty '%', so "100%" gives "%"; on
// success it is not touched.
bool ValidPercentEscapes(std::string_view s, std::string_view* bad) {
  for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 1)) {
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      *bad = s.substr(i, 3);
      return false;
    }
  }
  return true;
}

// Decodes one pass only: %2541 becomes %41, not 'A'. A '%' without two hex digits behind it is
// copied as it is, and '+' is not turned into a space.
std::string PercentDecode(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<std::string_view> FindHeader(
    const std::vector<std::pair<std::string, std::string>>& fields, std::string_view name) {
  // Searching from the back makes the last of several fields with the same name win. The view
  // returned points into `fields`.
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    // The sizes must match first, because strncasecmp gets a length and would otherwise accept a
    // longer field name that merely starts with `name`.
    if (it->first.size() == name.size() &&
        strncasecmp(it->first.data(), name.data(), name.size()) == 0) {
      return std::string_view(it->second);
    }
  }
  return std::nullopt;
}

}  // namespace tolvex::internal
