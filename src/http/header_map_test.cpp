#include "http/header_map.hpp"

#include "http/detail/siphash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brenvale::http {
namespace {

TEST(HeaderMapTest, ReplacesValuesAndComparesNamesExactly) {
    HeaderMap m;
    m.insert_or_assign("Content-Length", "1");
    m.insert_or_assign("content-length", "2");
    m.insert_or_assign("Content-Length", "3");
    EXPECT_EQ(m.size(), 2u);
    EXPECT_EQ(*m.find("Content-Length"), "3");
    EXPECT_EQ(*m.find("content-length"), "2");
    EXPECT_EQ(m.find("CONTENT-LENGTH"), nullptr);
    EXPECT_EQ(m.begin()->name, "Content-Length");
}

TEST(HeaderMapTest, ManyEntriesStayFindableAcrossClears) {
    HeaderMap m;
    for (int round = 0; round < 3; ++round) {
        const int n = 10 + round * 100;
        for (int i = 0; i < n; ++i)
            m.insert_or_assign("H" + std::to_string(i), std::to_string(i * round));
        m.insert_or_assign("H5", "replaced");
        ASSERT_EQ(m.size(), static_cast<std::size_t>(n)) << "round " << round;
        for (int i = 0; i < n; ++i) {
            const std::string* v = m.find("H" + std::to_string(i));
            ASSERT_NE(v, nullptr) << i;
            EXPECT_EQ(*v, i == 5 ? "replaced" : std::to_string(i * round)) << i;
        }
        EXPECT_EQ(m.find("H" + std::to_string(n)), nullptr);
        m.clear();
        EXPECT_TRUE(m.empty());
        EXPECT_EQ(m.find("H1"), nullptr);
    }
}

// Reference vectors of SipHash-1-3 with the key 00 01 02 ... 0f over the
// messages 00, 00 01, ... (the first entries of the published 1-3 table).
TEST(SipHashTest, MatchesReferenceVectors) {
    const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    std::string message;
    const std::uint64_t expected[] = {0xabac0158050fc4dcULL, 0xc9f49bf37d57ca93ULL, 0x82cb9b024dc7d44dULL};
    for (std::uint64_t want : expected) {
        EXPECT_EQ(detail::siphash13(k0, k1, message), want) << "length " << message.size();
        message.push_back(static_cast<char>(message.size()));
    }
}

} // namespace
} // namespace brenvale::http
