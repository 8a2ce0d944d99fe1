/*
 * Tests gunzip against members built by hand. member_of wraps the text in a single stored deflate
 * block, so every header, block and trailer byte sits at a known offset, and each damage case
 * changes exactly one of them to reach one rejection path.
 */
#include "util/gzip.h"

#include <boost/crc.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zarn {
namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<unsigned char>;

void append_le32(Bytes& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<unsigned char>(value >> shift));
}

// A gzip member around one stored deflate block of `text`, with the header fields `flags`
// announces (extra field, name, comment, header CRC) filled in.
Bytes member_of(std::string const& text, unsigned char flags = 0)
{
    // The magic bytes, method 8, the flags, a zero modification time, zero extra flags and
    // operating system byte 3.
    Bytes out = {0x1f, 0x8b, 8, flags, 0, 0, 0, 0, 0, 3};
    if (flags & 0x04)
        out.insert(out.end(), {3, 0, 'a', 'b', 'c'});
    if (flags & 0x08)
        out.insert(out.end(), {'n', 'a', 'm', 'e', 0});
    if (flags & 0x10)
        out.insert(out.end(), {'h', 'i', 0});
    if (flags & 0x02)
        out.insert(out.end(), {0x12, 0x34});
    auto const size = static_cast<std::uint16_t>(text.size());
    // Block header byte 1 marks a final stored block. The length and its ones' complement follow,
    // each little-endian, so the text must stay under 65536 bytes.
    out.insert(out.end(), {1, static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8),
                           static_cast<unsigned char>(~size), static_cast<unsigned char>(~size >> 8)});
    out.insert(out.end(), text.begin(), text.end());
    boost::crc_32_type crc;
    crc.process_bytes(text.data(), text.size());
    append_le32(out, crc.checksum());
    append_le32(out, static_cast<std::uint32_t>(text.size()));
    return out;
}

TEST(Gunzip, InflatesAMemberWhateverOptionalHeaderFieldsItCarries)
{
    std::string const text = "<!doctype html>\n一二三\n";
    // 0x1e sets all four optional fields at once.
    for (unsigned char flags : {0x00, 0x02, 0x04, 0x08, 0x10, 0x1e}) {
        auto plain = gunzip(member_of(text, flags));
        ASSERT_TRUE(plain) << "flags " << int(flags) << ": " << plain.error().alternate();
        EXPECT_EQ(plain.value(), text);
    }
    auto empty = gunzip(member_of(""));
    ASSERT_TRUE(empty) << empty.error().alternate();
    EXPECT_EQ(empty.value(), "");
}

TEST(Gunzip, ADamagedMemberIsAnErrorNeverShortText)
{
    auto const good = member_of("hello, page");
    struct Case {
        char const* what;
        Bytes member;
        char const* error;
    };
    auto changed = [&](std::size_t at, unsigned char value) {
        Bytes copy = good;
        copy[at] = value;
        return copy;
    };
    Bytes trailing = good;
    // Puts one byte between the stored block and the trailer, so the inflater finishes with one
    // input byte left over.
    trailing.insert(trailing.end() - 8, 'x');
    // The name case is 19 bytes whose name never ends, so the scan leaves the offset at 20, past
    // the member. Raising the length to 12 makes the output stop at 11 bytes. Lowering it to 10
    // fills the buffer early. Byte 10 is the block header, and 0x07 asks for the reserved block
    // type.
    std::vector<Case> const cases = {
        {"too short", Bytes(good.begin(), good.begin() + 12), "bytes are too few"},
        {"no magic", changed(0, 0x1e), "magic bytes are missing"},
        {"not deflate", changed(2, 7), "compression method 7"},
        {"reserved flag", changed(3, 0x20), "reserved flags"},
        {"name without end", Bytes {0x1f, 0x8b, 8, 0x08, 0, 0, 0, 0, 0, 3, 'n', 'n', 'n', 'n', 'n', 'n', 'n', 'n', 'n'},
         "cut short"},
        {"bad CRC", changed(good.size() - 8, good[good.size() - 8] ^ 1), "CRC-32"},
        {"shorter than named", changed(good.size() - 4, good[good.size() - 4] + 1), "inflates to 11 bytes"},
        {"longer than named", changed(good.size() - 4, good[good.size() - 4] - 1), "more than the 10 bytes"},
        {"bytes after the data", trailing, "after its deflate data"},
        {"broken block", changed(10, 0x07), "inflating gzip member"},
    };
    for (auto const& c : cases) {
        auto plain = gunzip(c.member);
        ASSERT_FALSE(plain) << c.what;
        EXPECT_THAT(plain.error().alternate(), HasSubstr(c.error)) << c.what;
    }
}

} // namespace
} // namespace zarn
