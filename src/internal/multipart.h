// The multipart body's boundary and file name, with the test hook of its
// random source.

#ifndef TOLVEX_INTERNAL_MULTIPART_H_
#define TOLVEX_INTERNAL_MULTIPART_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvex::internal {

// The random bytes behind each boundary; the boundary is twice as many hex
// digits.
inline constexpr size_t kBoundaryBytes = 30;

// The source of the 30 random bytes behind each multipart boundary: fills
// `buf` with `n` bytes and returns 1, or returns anything else on failure
// (the contract of OpenSSL's RAND_bytes; the default source draws from
// RAND_bytes a block at a time).
using RandomSource = int (*)(unsigned char* buf, int n);

// Fills `buf` with `n` bytes of the secure random source, drawn from
// OpenSSL a block at a time and kept per thread (a child process after fork
// starts afresh). Returns false when the source fails. Not affected by
// `SetRandomSourceForTesting`.
bool SecureRandomBytes(unsigned char* buf, size_t n);

// `n` bytes as 2n lowercase hex digits.
std::string LowerHex(const unsigned char* bytes, size_t n);

// Replaces the random source and returns the one it replaces. For tests
// only: a source that gives fixed bytes gives a fixed boundary, one that
// fails exercises the stop. Not thread-safe; set it before bodies are built.
RandomSource SetRandomSourceForTesting(RandomSource source);

// A fresh boundary: 60 lowercase hex digits from 30 bytes of the random
// source. Stops the process (message on standard error, exit status 2) when
// the source fails.
std::string NewBoundary();

// The framing of an upload's multipart body, the one definition of its
// shape: the body is the head, then the file's bytes, then the tail.
//
// Appends the head to `out`: the "purpose" part when `purpose` is not
// empty, then, when `quoted_file_name` is given (as `QuotedFileName` made
// it), the header of the "file" part up to where its content starts.
void AppendUploadHead(std::string* out, std::string_view boundary, std::string_view purpose,
                      const std::string* quoted_file_name);
// Appends the tail to `out`: the closing delimiter, CRLF in front.
void AppendUploadTail(std::string* out, std::string_view boundary);

// The file name as it goes between the quotes of the file part's header:
// the last element of `path` ("." for an empty path, "/" for one made only
// of separators), with "\" and "\"" escaped by a backslash, and CR and LF
// written as "%0D" and "%0A" so that no name can end the header line.
std::string QuotedFileName(std::string_view path);

}  // namespace tolvex::internal

#endif  // TOLVEX_INTERNAL_MULTIPART_H_
