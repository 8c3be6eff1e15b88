# Doxygen's input filter for the public headers: their plain `//` comments are the
# documentation, so it hands them to Doxygen as `//!` comments, with backslashes kept as text.
# The comment at the top of a header describes the header itself: `\file` takes the place of
# the blank line after it, so that line numbers in Doxygen's warnings stay those of the header.
# A comment line documents the declaration below it, and a comment after a declaration on its
# own line (`int64_t Size = 0;  // "size", in bytes`) documents that declaration.
function doc(line, marker,    at) {
  at = index(line, "//")
  return substr(line, 1, at - 1) marker escape(substr(line, at + 2))
}
function escape(text) {
  gsub(/\\/, "&&", text)
  return text
}
BEGIN { top = 1 }
top && /^\/\// {
  print doc($0, "//!")
  seen = 1
  next
}
top {
  top = 0
  if (seen) {
    print "//! \\file"
    if (/^[ \t]*$/) next
  }
}
/^[ \t]*\/\/( |$)/ { print doc($0, "//!"); next }
# A lint suppression, the end of a namespace or of an include guard documents nothing.
/  \/\/ (NOLINT|namespace)/ || /^#endif/ { print; next }
# Code, then two spaces and a comment; no quote in the code, so the // is not in a string.
/^[^"'\/]*[^ \t\/][^"'\/]*  \/\/ / { print doc($0, "//!<"); next }
{ print }
