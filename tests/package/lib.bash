# What the package tests share: failing with a message, quiet build steps, the
# examples built against an installed library, and running them. Sourced, not
# run; the caller sets `me` (its name in messages), `src` (the source tree)
# and `work` (its scratch folder).

examples=(upload_then_fetch own_client failure_kinds large_file)

fail() {
  echo "$me: $*" >&2
  exit 1
}

# Runs a build step quietly, showing its log only when it fails.
#   quietly LOG COMMAND...
quietly() {
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    fail "failed: $*"
  fi
}

# The examples through find_package(tolvex 3.0 REQUIRED), in $work/find_package.
#   build_with_find_package PREFIX
build_with_find_package() {
  local prefix=$1
  quietly "$work/find_package.log" cmake -S "$src/examples" -B "$work/find_package" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix"
  quietly "$work/find_package-build.log" cmake --build "$work/find_package" -j2
  [[ -x "$work/find_package/mock_client_test" ]] ||
    fail "find_package(tolvex COMPONENTS testing) gave no tolvex::testing to build mock_client_test"
  # The library's headers use no JSON library, so its users need none either.
  if grep -q '^nlohmann_json_DIR' "$work/find_package/CMakeCache.txt"; then
    fail "find_package(tolvex) looked for nlohmann-json"
  fi
}

# The examples through a plain g++ command line with pkg-config, in
# $work/pkg-config; PKG_CONFIG_PATH is the caller's.
build_with_pkg_config() {
  local version
  version=$(pkg-config --modversion tolvex)
  [[ "$version" == 3.0.1 ]] || fail "pkg-config says version $version"
  mkdir "$work/pkg-config"
  local example
  # shellcheck disable=SC2046  # pkg-config's flags are meant to be split
  for example in "${examples[@]}"; do
    quietly "$work/pkg-config/$example.log" g++ -std=c++20 -O1 "$src/examples/$example.cc" \
      -o "$work/pkg-config/$example" $(pkg-config --cflags --libs tolvex)
  done
}

# Runs one program of $work with ARG...; fails unless it exits 0 with output
# that matches the extended regular expression, and without $key anywhere.
#   run BINARY PATTERN [ARG...]
run() {
  local binary=$1 pattern=$2
  shift 2
  local out status=0
  out=$("$work/$binary" "$@" 2>"$work/run.err") || status=$?
  if ((status != 0)) || ! grep -Eq "$pattern" <<<"$out"; then
    echo "$out" >&2
    cat "$work/run.err" >&2
    fail "$binary $* exited with $status or printed no match for: $pattern"
  fi
  if grep -qF "$key" <<<"$out" || grep -qF "$key" "$work/run.err"; then
    fail "$binary printed the secret key"
  fi
  echo "   $binary: ok"
}

# What an upload example prints for test_data.pdf.
uploaded='^uploaded file_[0-9A-Za-z]+: 734 bytes'
