/*
 * Exercises the gzip and zlib halves of Compression against each other and against hand-damaged
 * input. Small helpers build byte vectors, which go through deflate, are sometimes cut, altered or
 * joined, and then go through inflate. The results are optionals, and the tests keep two outcomes
 * apart: a present but empty vector is a success, an absent one a failure. The later tests cover
 * bodies made of several gzip members and the limit on inflated size.
 */
#include "CoreTolvan/Util/Compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

using namespace CoreTolvan;
using Bytes = Compression::Bytes;

namespace {

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// The first argument is taken by value and extended, so a caller can move a buffer in and get it
// back longer.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A fixed seed gives the same bytes on every run, so a failure can be reproduced.
Bytes randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(random());
    return out;
}

// Raw deflate (no zlib or gzip wrapper), made with zlib directly.
Bytes rawDeflate(const Bytes& input) {
    // Negative window bits tell zlib to write neither header nor checksum; 15 is the largest
    // window, 32 KB.
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // With an output buffer of deflateBound bytes, a single deflate call with Z_FINISH can
    // complete the stream, hence the Z_STREAM_END expected below.
    Bytes out(deflateBound(&stream, input.size()));
    stream.next_in = const_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    // The bound is a worst case, so the buffer is trimmed to the bytes really written.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

const Bytes text = bytesOf("The quick brown fox jumps over the lazy dog. The quick brown fox jumps over the lazy dog.");

} // namespace

TEST(Compression, RoundTrips) {
    const auto gzip = Compression::gzipDeflate(text);
    ASSERT_TRUE(gzip);
    ASSERT_GE(gzip->size(), 2u);
    EXPECT_EQ((*gzip)[0], 0x1f);
    EXPECT_EQ((*gzip)[1], 0x8b);
    EXPECT_EQ(Compression::gzipInflate(*gzip), text);
    EXPECT_FALSE(Compression::zlibInflate(*gzip)); // a gzip stream is not a zlib stream

    const auto zlib = Compression::zlibDeflate(text);
    ASSERT_TRUE(zlib);
    EXPECT_EQ((*zlib)[0] & 0x0f, 8); // deflate method in the zlib header
    EXPECT_EQ(Compression::zlibInflate(*zlib), text);
    EXPECT_EQ(Compression::gzipInflate(*zlib), text); // the header decides

    // Incompressible data larger than one output step.
    const Bytes noise = randomBytes(200000, 7);
    EXPECT_EQ(Compression::gzipInflate(*Compression::gzipDeflate(noise)), noise);
    EXPECT_EQ(Compression::zlibInflate(*Compression::zlibDeflate(noise)), noise);
}

TEST(Compression, EmptyInputStaysEmpty) {
    // Comparing with Bytes() requires a result that is present and empty; an absent result would
    // not compare equal.
    EXPECT_EQ(Compression::zlibInflate({}), Bytes());
    EXPECT_EQ(Compression::gzipInflate({}), Bytes());
    EXPECT_EQ(Compression::zlibDeflate({}), Bytes());
    EXPECT_EQ(Compression::gzipDeflate({}), Bytes());
}

TEST(Compression, HighRatioBodyInflates) {
    const Bytes zeros(1000000, 0); // deflates to about a thousandth of its size
    const auto gzip = Compression::gzipDeflate(zeros);
    ASSERT_TRUE(gzip);
    // The division is integral, so the quotient must be at least 101, which means a gzip of 9900
    // bytes or fewer.
    EXPECT_GT(zeros.size() / gzip->size(), 100u);
    EXPECT_EQ(Compression::gzipInflate(*gzip), zeros);
    EXPECT_EQ(Compression::zlibInflate(*Compression::zlibDeflate(zeros)), zeros);
}

TEST(Compression, FailuresGiveNothing) {
    const Bytes gzip = *Compression::gzipDeflate(text);
    const Bytes zlib = *Compression::zlibDeflate(text);
    // The damage is aimed at the trailers. Gzip ends in a four-byte checksum and a four-byte
    // length, so the byte at size - 6 lies inside the checksum, and cutting 5 bytes reaches into
    // it too. Zlib ends in a four-byte checksum alone, so its last byte is enough.
    struct Case {
        const char* what;
        Bytes input;
        bool gzipInflates;
        bool zlibInflates;
    } cases[] = {
        {"truncated gzip", Bytes(gzip.begin(), gzip.end() - 5), false, false},
        {"truncated zlib", Bytes(zlib.begin(), zlib.end() - 3), false, false},
        {"header only", Bytes(gzip.begin(), gzip.begin() + 10), false, false},
        {"raw deflate without header", rawDeflate(text), false, false},
        {"plain text", text, false, false},
        {"one byte", Bytes{0x1f}, false, false},
        {"corrupt gzip checksum", [&] { Bytes b = gzip; b[b.size() - 6] ^= 0xff; return b; }(), false, false},
        {"corrupt zlib checksum", [&] { Bytes b = zlib; b.back() ^= 0xff; return b; }(), false, false},
        {"random bytes", randomBytes(4096, 3), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each input goes to both inflaters, so neither may accept what is meant to fail in the
        // other.
        EXPECT_EQ(Compression::gzipInflate(c.input).has_value(), c.gzipInflates);
        EXPECT_EQ(Compression::zlibInflate(c.input).has_value(), c.zlibInflates);
    }
}

TEST(Compression, TrailingBytesAfterTheStreamAreIgnored) {
    const Bytes garbage = bytesOf("trailing garbage");
    EXPECT_EQ(Compression::gzipInflate(concat(*Compression::gzipDeflate(text), garbage)), text);
    EXPECT_EQ(Compression::zlibInflate(concat(*Compression::zlibDeflate(text), garbage)), text);
    // gzipInflate also takes zlib streams, and must ignore the tail on that path as well.
    EXPECT_EQ(Compression::gzipInflate(concat(*Compression::zlibDeflate(text), garbage)), text);
    EXPECT_EQ(Compression::gzipInflate(concat(*Compression::gzipDeflate(text), Bytes(512, 0))), text);
}

TEST(Compression, GzipMembersAreInflatedWhole) {
    const Bytes first = bytesOf("first member, ");
    const Bytes second = bytesOf("second member, ");
    const Bytes third = randomBytes(100000, 11);
    const Bytes body = concat(concat(*Compression::gzipDeflate(first), *Compression::gzipDeflate(second)),
                              *Compression::gzipDeflate(third));
    EXPECT_EQ(Compression::gzipInflate(body), concat(concat(first, second), third));

    // An empty member in between, and garbage after the last member.
    const Bytes emptyMember = {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0x03, 0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
    // The handmade member has to inflate by itself first; otherwise a failure below would not show
    // whether its place between the others was the cause.
    ASSERT_EQ(Compression::gzipInflate(emptyMember), Bytes());
    EXPECT_EQ(Compression::gzipInflate(concat(concat(concat(*Compression::gzipDeflate(first), emptyMember),
                                                     *Compression::gzipDeflate(second)),
                                              bytesOf("junk"))),
              concat(first, second));

    // A later member that is cut short fails the whole body rather than dropping its tail.
    const Bytes secondGzip = *Compression::gzipDeflate(second);
    // Only the four length bytes are missing, so all the compressed data of the second member is
    // there and the result must still be absent.
    const Bytes cut = concat(*Compression::gzipDeflate(first), Bytes(secondGzip.begin(), secondGzip.end() - 4));
    EXPECT_FALSE(Compression::gzipInflate(cut));
}

TEST(Compression, InflationBeyondItsBoundGivesNothing) {
    const Bytes thousand(1000, 'a');
    const auto gzip = *Compression::gzipDeflate(thousand);
    const auto zlib = *Compression::zlibDeflate(thousand);
    EXPECT_EQ(Compression::gzipInflate(gzip, 1000), thousand) << "exactly the bound is allowed";
    EXPECT_EQ(Compression::zlibInflate(zlib, 1000), thousand);
    EXPECT_FALSE(Compression::gzipInflate(gzip, 999));
    EXPECT_FALSE(Compression::zlibInflate(zlib, 999));
    EXPECT_FALSE(Compression::gzipInflate(concat(gzip, gzip), 1999)) << "the bound covers every member together";
    EXPECT_EQ(Compression::gzipInflate(concat(gzip, gzip), 2000)->size(), 2000u);

    // A bomb against the bound every caller gets unless it chooses another.
    const Bytes member = *Compression::gzipDeflate(Bytes(Compression::defaultInflateLimit / 4, 0));
    Bytes bomb;
    for (int i = 0; i < 5; ++i) bomb = concat(std::move(bomb), member);
    EXPECT_FALSE(Compression::gzipInflate(bomb));
    EXPECT_EQ(Compression::gzipInflate(Bytes(bomb.begin(), bomb.begin() + 4 * member.size()))->size(),
              Compression::defaultInflateLimit);
}
