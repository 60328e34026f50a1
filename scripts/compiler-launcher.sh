#!/bin/sh
# Runs a compile through the compiler cache with the project's settings (set
# here rather than in the user's configuration):
# - paths under the source tree are hashed relative to it and the build
#   folder is not hashed, so a clone in another folder (its build folder
#   inside it) is built from what an earlier clone left in the cache;
# - precompiled headers are cached only with this sloppiness;
# - the inode cache keeps the hashes of unchanged files: without it every
#   test file's lookup hashes the 140 MB precompiled header again.
# A precompiled header is made from a header of the same name, so the
# compiler would read the old one while making the new one, and the cache
# would hash it: the old one is removed first. (Two builds of the same
# header give different bytes; a stale one hashed in would miss, and so
# would every file that uses the new one.)
prev=
for arg in "$@"; do
  if [ "$prev" = "-o" ]; then
    case "$arg" in *.gch) rm -f "$arg" ;; esac
  fi
  prev=$arg
done
root=$(cd "$(dirname "$0")/.." && pwd -P)
CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} \
CCACHE_NOHASHDIR=1 CCACHE_INODECACHE=1 \
CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime \
  exec "${VELTRANE_CCACHE:-ccache}" "$@"
