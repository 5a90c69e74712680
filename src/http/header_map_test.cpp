#include "http/header_map.hpp"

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

} // namespace
} // namespace brenvale::http
