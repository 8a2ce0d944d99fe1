#pragma once

// The web content carried inside the executable: the files of one folder, embedded at build
// time by cmake/embed_folder.cmake into a generated source file (ZARN_UI_DIR names the
// folder). Each file keeps its path under the folder ("/index.html", "/assets/app-1a2b.js"),
// its MIME type chosen from the file name, its bytes (text compressed with gzip when that is
// smaller), and, for HTML files, the CSP hash sources of its inline scripts, which the shell
// adds to script-src when it serves the page. The bytes live in read-only static storage for
// the life of the process.

#include <cstddef>
#include <span>
#include <string_view>

namespace zarn::shell {

struct CarriedFile {
    std::string_view path;                       // "/index.html"
    std::string_view mime_type;                  // "text/html; charset=utf-8"
    std::string_view content_encoding;           // "gzip" when bytes are compressed, else empty
    std::span<unsigned char const> bytes;        // as carried (compressed when encoded)
    std::span<std::string_view const> script_hashes; // "'sha256-<base64>'" per inline script
};

// The page the shell serves: every file of the embedded folder, sorted by path.
std::span<CarriedFile const> carried_files();

// The file at this path in the set, or nullptr.
CarriedFile const* find_carried_file(std::span<CarriedFile const> files, std::string_view path);

} // namespace zarn::shell
