#!/usr/bin/env bash
# Compiles the host's sources as the Windows build takes them (the win32 seams instead of the
# POSIX ones) with Debian's mingw-w64 compiler, syntax only, warnings as errors: the Windows
# seams are never built on this machine otherwise, and a POSIX header slipping into shared code
# shows here first. Nothing is linked. The build names the sources and the definitions
# (CMakeLists.txt), so that this check compiles what the Windows build would.
#
# Boost and nlohmann/json are header-only and taken from the build machine; so are OpenSSL's
# headers, with this machine's configuration header (its word sizes differ from a Windows
# build's, which a syntax check of our calls does not see).
#
#   tools/check_windows_sources.sh COMPILER BUILD_DIR "DEFINITION;DEFINITION;..." SOURCE...
set -euo pipefail
usage='usage: check_windows_sources.sh COMPILER BUILD_DIR DEFINITIONS SOURCE...'
compiler=${1:?$usage}
build=${2:?$usage}
definitions=${3?$usage}
shift 3
(($# > 0)) || { echo "$usage" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)

shim="$build/windows-check/include"
rm -rf "$shim"
mkdir -p "$shim/openssl"
ln -s /usr/include/boost "$shim/boost"
ln -s /usr/include/nlohmann "$shim/nlohmann"
multiarch=$(gcc -print-multiarch)
for header in /usr/include/openssl/* "/usr/include/$multiarch/openssl/"*; do
  ln -sf "$header" "$shim/openssl/"
done

flags=(-std=c++20 -fsyntax-only -Wall -Wextra -Werror -I"$root/src" -I"$build/generated" -isystem "$shim")
IFS=';' read -ra defined <<<"$definitions"
for definition in "${defined[@]}"; do
  [[ -n $definition ]] && flags+=("-D$definition")
done

failed=0
for source in "$@"; do
  if ! "$compiler" "${flags[@]}" "$source"; then
    echo "check_windows_sources: $source does not compile for Windows" >&2
    failed=1
  fi
done
((failed == 0)) && echo "check_windows_sources: $# sources compile for Windows with ${flags[*]}"
exit "$failed"
