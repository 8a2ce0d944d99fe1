/*
 * Tests the embedding of a fixture folder and of the shell's own page. Each test looks files up
 * with find_carried_file and turns gzip-encoded bytes back into served content. It then checks
 * paths, MIME types, encodings and inline-script CSP hashes against values computed here from the
 * fixture's known text with OpenSSL.
 */
#include "shell/carried_files.h"

#include "util/gzip.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zarn::shell {

// The embedding of src/shell/testdata/embed_fixture (see CMakeLists.txt).
std::span<CarriedFile const> embed_fixture_files();

namespace {

// Builds a CSP hash source the way a browser does: the SHA-256 digest of the script text,
// base64-encoded and wrapped as 'sha256-...'. Because expectations are computed from the script
// text, they follow that text rather than hard-coded hash strings.
std::string csp_hash(std::string const& script)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(script.data()), script.size(), digest);
    // EVP_EncodeBlock writes 44 characters and a terminating zero for a 32-byte digest, which fits
    // in 64 bytes; the string built below stops at that zero.
    unsigned char encoded[64] = {};
    EVP_EncodeBlock(encoded, digest, sizeof digest);
    return "'sha256-" + std::string(reinterpret_cast<char const*>(encoded)) + "'";
}

// The file's content as served to a client without gzip.
std::string bytes_of(CarriedFile const& file)
{
    if (file.content_encoding.empty())
        return std::string(file.bytes.begin(), file.bytes.end());
    // Only gzip is expected as an encoding; anything else fails the test here rather than being
    // passed through as plain bytes.
    EXPECT_EQ(file.content_encoding, "gzip");
    auto plain = gunzip(file.bytes);
    EXPECT_TRUE(plain) << plain.error().alternate();
    return plain ? plain.value() : std::string();
}

TEST(CarriedFiles, EveryVisibleFileIsEmbeddedWithItsTypeAndBytes)
{
    auto files = embed_fixture_files();
    std::vector<std::string> paths;
    for (auto const& file : files)
        paths.emplace_back(file.path);
    // The expected list is in path order. No dot file is expected here, which the /.hidden lookup
    // below checks again.
    EXPECT_EQ(paths, (std::vector<std::string> { "/assets/app-1a2b.js", "/empty.txt", "/index.html" }));

    auto const* script = find_carried_file(files, "/assets/app-1a2b.js");
    ASSERT_NE(script, nullptr);
    EXPECT_EQ(script->mime_type, "text/javascript; charset=utf-8");
    EXPECT_EQ(bytes_of(*script), "export const x = 1;\n");
    EXPECT_TRUE(script->script_hashes.empty());

    auto const* empty = find_carried_file(files, "/empty.txt");
    ASSERT_NE(empty, nullptr);
    // An empty file carries zero bytes, yet it still gets a text MIME type from its name.
    EXPECT_EQ(empty->bytes.size(), 0u);
    EXPECT_EQ(empty->mime_type, "text/plain; charset=utf-8");

    // Comparing with the file on disk checks the round trip through gzip byte for byte.
    std::ifstream source(ZARN_SOURCE_DIR "/src/shell/testdata/embed_fixture/index.html", std::ios::binary);
    std::string const on_disk { std::istreambuf_iterator<char>(source), {} };
    EXPECT_EQ(bytes_of(*find_carried_file(files, "/index.html")), on_disk);
    // Text is carried compressed only where that saves bytes: the page, not the 20-byte script.
    EXPECT_EQ(find_carried_file(files, "/index.html")->content_encoding, "gzip");
    EXPECT_LT(find_carried_file(files, "/index.html")->bytes.size(), on_disk.size());
    EXPECT_EQ(script->content_encoding, "");
    EXPECT_EQ(find_carried_file(files, "/.hidden"), nullptr);
    EXPECT_EQ(find_carried_file(files, "/nope"), nullptr);
}

TEST(CarriedFiles, InlineScriptsOfThePageGetTheHashBrowsersCompute)
{
    auto const* page = find_carried_file(embed_fixture_files(), "/index.html");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->mime_type, "text/html; charset=utf-8");
    // The browser hashes the text after turning CR LF and lone CR into LF; scripts with a src
    // attribute and empty ones have no hash.
    std::vector<std::string> hashes(page->script_hashes.begin(), page->script_hashes.end());
    // Hashes come in the order of the scripts in the page, and the expected texts already have
    // their line endings turned into LF.
    EXPECT_EQ(hashes, (std::vector<std::string> {
                          csp_hash("import \"/assets/app-1a2b.js\";\nconsole.log(\"\xE4\xB8\x80\");\n"),
                          csp_hash("\n  window.answer = 42;\n"),
                      }));
}

// Checks the real embedded folder only for its start page, so the test does not depend on the rest
// of that folder.
TEST(CarriedFiles, TheCarriedPageIsThere)
{
    auto const* page = find_carried_file(carried_files(), "/index.html");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->mime_type, "text/html; charset=utf-8");
}

} // namespace
} // namespace zarn::shell
