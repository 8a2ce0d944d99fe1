#!/usr/bin/env bash
# Compiles every source of the host as the Windows build takes it (the win32 seams instead of the
# POSIX ones) with Debian's mingw-w64 compiler, syntax only, warnings as errors: the Windows
# seams are never built on this machine otherwise, and a POSIX header slipping into shared code
# shows here first. Nothing is linked.
#
# Boost and nlohmann/json are header-only and taken from the build machine; so are OpenSSL's
# headers, with this machine's configuration header (its word sizes differ from a Windows
# build's, which a syntax check of our calls does not see).
#
#   tools/check_windows_sources.sh COMPILER BUILD_DIR
set -euo pipefail
compiler=${1:?usage: check_windows_sources.sh COMPILER BUILD_DIR}
build=${2:?usage: check_windows_sources.sh COMPILER BUILD_DIR}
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

mapfile -t sources < <(cd "$root" && find src -name '*.cpp' ! -name '*_test.cpp' ! -name '*_bench.cpp' \
  ! -name '*_fuzz.cpp' ! -path 'src/platform/posix/*' | sort)
flags=(-std=c++20 -fsyntax-only -Wall -Wextra -Werror -D_WIN32_WINNT=0x0A00 -DUNICODE -D_UNICODE
  -DBOOST_PROCESS_USE_STD_FS -DBOOST_ASIO_NO_DEPRECATED '-DZARN_RUNTIME_HOST="localhost"'
  -I"$root/src" -I"$build/generated" -isystem "$shim")

failed=0
for source in "${sources[@]}"; do
  if ! "$compiler" "${flags[@]}" "$root/$source"; then
    echo "check_windows_sources: $source does not compile for Windows" >&2
    failed=1
  fi
done
((failed == 0)) && echo "check_windows_sources: ${#sources[@]} sources compile for Windows"
exit "$failed"
