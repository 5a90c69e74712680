#include "text/siphash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace brenvale::text {
namespace {

// Reference vectors of SipHash-2-4: key 00 01 .. 0f, message 00 01 .. len-1.
TEST(SipHash, ReferenceVectors) {
    const SipKey key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
    std::string message;
    for (int i = 0; i < 64; ++i)
        message += static_cast<char>(i);
    struct Row {
        std::size_t len;
        std::uint64_t hash;
    };
    const Row rows[] = {
        {0, 0x726fdb47dd0e0e31ull},  {1, 0x74f839c593dc67fdull},  {7, 0xab0200f58b01d137ull},
        {8, 0x93f5f5799a932462ull},  {15, 0xa129ca6149be45e5ull}, {16, 0x3f2acc7f57c29bdbull},
        {63, 0x958a324ceb064572ull},
    };
    for (const Row& row : rows)
        EXPECT_EQ((siphash<2, 4>(key, std::string_view(message).substr(0, row.len))), row.hash) << "len " << row.len;
}

// Reference vectors of SipHash-1-3 with the key 00 01 02 ... 0f over the
// messages 00, 00 01, ... (the first entries of the published 1-3 table).
TEST(SipHash, MatchesReferenceVectorsOfSipHash13) {
    const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
    std::string message;
    const std::uint64_t expected[] = {0xabac0158050fc4dcULL, 0xc9f49bf37d57ca93ULL, 0x82cb9b024dc7d44dULL};
    for (std::uint64_t want : expected) {
        EXPECT_EQ((siphash<1, 3>(key, message)), want) << "length " << message.size();
        message.push_back(static_cast<char>(message.size()));
    }
}

TEST(SipHash, OutputDependsOnTheKey) {
    const std::string_view text = "pool_config";
    EXPECT_NE((siphash<1, 3>(SipKey{0, 0}, text)), (siphash<1, 3>(SipKey{0, 1}, text)));
    EXPECT_NE((siphash<1, 3>(SipKey{0, 0}, text)), (siphash<1, 3>(SipKey{1, 0}, text)));
}

// Every byte value at every position of a 19-byte text (two whole 8-byte
// words and a tail) hashes, folded, as the text with A-Z lowered does; and
// an upper-case letter changes the plain hash.
TEST(SipHash, FoldedHashIsTheHashOfTheLoweredText) {
    for (std::size_t pos = 0; pos < 19; ++pos) {
        for (int b = 0; b < 256; ++b) {
            std::string text = "x-Forwarded-FOR:az[";
            text[pos] = static_cast<char>(b);
            std::string lowered = text;
            for (char& c : lowered)
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
            ASSERT_EQ(keyed_hash_ignoring_ascii_case(text), keyed_hash(lowered)) << "byte " << b << " at " << pos;
        }
    }
    EXPECT_NE(keyed_hash("Range"), keyed_hash("range"));
    EXPECT_EQ(keyed_hash_ignoring_ascii_case("Range"), keyed_hash_ignoring_ascii_case("rANGE"));
}

} // namespace
} // namespace brenvale::text
