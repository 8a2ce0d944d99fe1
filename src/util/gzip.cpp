/*
 * Inflates one gzip member held in memory. deflate_start checks the fixed header, walks past the
 * optional fields its flags announce, and returns where the deflate data begins. gunzip then reads
 * the CRC-32 and the length from the last eight bytes and inflates into a buffer of exactly that
 * length. It accepts the member only when the stream ends exactly at the trailer, fills the buffer
 * and matches the CRC.
 */
#include "util/gzip.h"

#include <boost/beast/zlib/error.hpp>
#include <boost/beast/zlib/inflate_stream.hpp>
#include <boost/crc.hpp>

#include <cstdint>

namespace zarn {

namespace {

namespace zlib = boost::beast::zlib;

// Header flags (RFC 1952, 2.3.1).
constexpr unsigned char kHeaderCrc = 0x02;
constexpr unsigned char kExtra = 0x04;
constexpr unsigned char kName = 0x08;
constexpr unsigned char kComment = 0x10;
constexpr unsigned char kReserved = 0xE0;

// Ten fixed header bytes plus the eight-byte trailer give 18, the smallest member deflate_start
// accepts.
constexpr std::size_t kFixedHeader = 10;
constexpr std::size_t kTrailer = 8;

std::uint32_t little_endian(std::span<unsigned char const> bytes)
{
    // The bytes 0x0b 0x00 0x00 0x00 give 11.
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
           std::uint32_t(bytes[3]) << 24;
}

// Where the deflate data starts, after the fixed header and the optional fields it announces.
Result<std::size_t> deflate_start(std::span<unsigned char const> member)
{
    if (member.size() < kFixedHeader + kTrailer)
        return Error("not a gzip member: " + std::to_string(member.size()) + " bytes are too few");
    if (member[0] != 0x1f || member[1] != 0x8b)
        return Error("not a gzip member: the magic bytes are missing");
    if (member[2] != 8)
        return Error("gzip member uses compression method " + std::to_string(member[2]) + ", not deflate");
    unsigned char const flags = member[3];
    if ((flags & kReserved) != 0)
        return Error("gzip header has reserved flags set");

    std::size_t at = kFixedHeader;
    auto const fail = [] { return Error("gzip header is cut short"); };
    if ((flags & kExtra) != 0) {
        if (at + 2 > member.size())
            return fail();
        // The extra field is a two-byte little-endian length followed by that many bytes; a length
        // that carries at past the end is caught by the final bounds check.
        at += 2 + (std::size_t(member[at]) | std::size_t(member[at + 1]) << 8);
    }
    for (unsigned char const text_field : {kName, kComment}) {
        if ((flags & text_field) == 0)
            continue;
        while (at < member.size() && member[at] != 0)
            ++at;
        // This also runs when the scan reached the end without finding a zero, which leaves at one
        // past the member so that the check below reports a cut-short header.
        ++at; // the terminating zero
    }
    if ((flags & kHeaderCrc) != 0)
        at += 2;
    if (at + kTrailer > member.size())
        return fail();
    return at;
}

} // namespace

Result<std::string> gunzip(std::span<unsigned char const> member)
{
    auto start = deflate_start(member);
    if (!start)
        return start.error();
    auto const trailer = member.last(kTrailer);
    std::uint32_t const expected_crc = little_endian(trailer.first(4));
    std::uint32_t const expected_size = little_endian(trailer.last(4));

    // The length field is the size modulo 2^32; the page's files are far smaller, so it is the
    // whole size and the output can be sized once.
    std::string out(expected_size, '\0');
    zlib::inflate_stream inflater;
    zlib::z_params stream;
    auto const data = member.subspan(start.value(), member.size() - start.value() - kTrailer);
    stream.next_in = data.data();
    stream.avail_in = data.size();
    stream.next_out = out.data();
    stream.avail_out = out.size();
    boost::system::error_code error;
    inflater.write(stream, zlib::Flush::finish, error);
    // Output room runs out before the end of the stream when the data inflates to more than the
    // trailer's length. With "hello, page" and a length of 10, the ten-byte buffer fills and the
    // write stops short.
    if (error != zlib::error::end_of_stream) {
        if (!error || error == zlib::error::need_buffers)
            return Error("gzip member holds more than the " + std::to_string(expected_size) + " bytes its trailer names");
        return Error("inflating gzip member: " + error.message());
    }
    if (stream.avail_in != 0)
        return Error("gzip member has " + std::to_string(stream.avail_in) + " bytes after its deflate data");
    if (stream.total_out != expected_size)
        return Error("gzip member inflates to " + std::to_string(stream.total_out) + " bytes, its trailer names " +
                     std::to_string(expected_size));

    boost::crc_32_type crc;
    crc.process_bytes(out.data(), out.size());
    if (crc.checksum() != expected_crc)
        return Error("gzip member fails its CRC-32 check");
    return out;
}

} // namespace zarn
