# Compiles through ccache, with a cache that outlives the build trees and the clones of this
# repository on one machine: a fresh clone's first build reuses what an earlier clone compiled.
# Sourced, not run. A CCACHE_DIR of the caller's is kept.
export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvex-ccache}"
# Paths below the clone are hashed relative to it, and the working folder is left out of the
# hash of -g compiles, so that two clones share their entries.
CCACHE_BASEDIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export CCACHE_BASEDIR
export CCACHE_NOHASHDIR=true
# The default of every tree CMake configures from here on, the package tests' own included.
export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
