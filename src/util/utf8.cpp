/*
 * Validates and repairs UTF-8 text. decode reads one sequence at a time, and the lead byte sets
 * the limits on the second byte. is_valid, lossy and is_blank each walk a string by the length
 * decode reports, which is never zero.
 */
#include "util/utf8.h"

#include <cstdint>

namespace zarn::utf8 {

namespace {

struct Decoded {
    char32_t code_point;
    std::size_t length; // bytes consumed; at least 1
    bool valid;
};

// Decodes the sequence at the start of bytes. An invalid sequence reports the length of its
// maximal subpart: the longest prefix that could still have begun a valid sequence.
Decoded decode(std::string_view bytes)
{
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    std::uint8_t const lead = byte(0);
    if (lead < 0x80)
        return {lead, 1, true};

    std::size_t need = 0;
    std::uint8_t low = 0x80, high = 0xBF; // allowed range of the second byte
    char32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0; // overlong
        if (lead == 0xED)
            high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90; // overlong
        if (lead == 0xF4)
            high = 0x8F; // beyond U+10FFFF
    } else {
        // The bytes C0, C1, F5 to FF and bare continuation bytes cannot start a sequence.
        return {0, 1, false};
    }

    for (std::size_t i = 1; i <= need; ++i) {
        // A sequence cut off by the end of the text counts as one invalid run: E2 82 at the end
        // gives length 2, so lossy writes a single replacement.
        if (i >= bytes.size())
            return {0, i, false};
        std::uint8_t const b = byte(i);
        std::uint8_t const lo = i == 1 ? low : 0x80;
        std::uint8_t const hi = i == 1 ? high : 0xBF;
        // E0 80 fails here at i = 1 with length 1, so the 80 is decoded again on its own and gives
        // a second replacement.
        if (b < lo || b > hi)
            return {0, i, false};
        value = (value << 6) | (b & 0x3F);
    }
    return {value, need + 1, true};
}

bool is_white_space(char32_t c)
{
    switch (c) {
    // These cases and the range 2000 to 200A are the code points of Unicode's White_Space
    // property.
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

} // namespace

bool is_valid(std::string_view bytes)
{
    while (!bytes.empty()) {
        if (static_cast<std::uint8_t>(bytes.front()) < 0x80) {
            bytes.remove_prefix(1);
            continue;
        }
        Decoded const d = decode(bytes);
        if (!d.valid)
            return false;
        bytes.remove_prefix(d.length);
    }
    return true;
}

std::string lossy(std::string_view bytes)
{
    // Valid input is copied as it is, which skips the rebuild.
    if (is_valid(bytes))
        return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    while (!bytes.empty()) {
        Decoded const d = decode(bytes);
        // Each invalid run, of the length decode reports, becomes one U+FFFD.
        if (d.valid)
            out.append(bytes.substr(0, d.length));
        else
            out.append("\xEF\xBF\xBD");
        bytes.remove_prefix(d.length);
    }
    return out;
}

bool is_blank(std::string_view text)
{
    // Empty text counts as blank, and any invalid sequence makes the text not blank.
    while (!text.empty()) {
        Decoded const d = decode(text);
        if (!d.valid || !is_white_space(d.code_point))
            return false;
        text.remove_prefix(d.length);
    }
    return true;
}

} // namespace zarn::utf8
