#include "http/header_map.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brenvale::http {
namespace {

// Header names are one name in any ASCII letter case (RFC 9110 5.1); query
// parameters compare byte for byte. Each map is tried small (searched
// linearly) and grown past the linear limit (hashed).
TEST(HeaderMapTest, HeaderNamesFoldCaseParametersDoNot) {
    struct Row {
        HeaderMap::Keys keys;
        std::string_view lookup;
        const char* found; // null: absent
    };
    using K = HeaderMap::Keys;
    // clang-format off
    static constexpr Row rows[] = {
        {K::IgnoringAsciiCase, "Content-Length",  "3"},
        {K::IgnoringAsciiCase, "content-length",  "3"},
        {K::IgnoringAsciiCase, "CONTENT-LENGTH",  "3"},
        {K::IgnoringAsciiCase, "Content-Lengt",   nullptr},
        {K::IgnoringAsciiCase, "Content_Length",  nullptr},
        {K::IgnoringAsciiCase, "cONTENT-LENGTX",  nullptr}, // as long, same first letter
        {K::IgnoringAsciiCase, "Caf\xC3\xA8",     nullptr},
        {K::IgnoringAsciiCase, "Caf\xC3\xA9",     "5"},
        {K::IgnoringAsciiCase, "CAF\xC3\x89",     nullptr}, // only ASCII letters fold
        {K::Exact,             "Content-Length",  "3"},
        {K::Exact,             "content-length",  "2"},
        {K::Exact,             "CONTENT-LENGTH",  nullptr},
        {K::Exact,             "content-lengtx",  nullptr},
        {K::Exact,             "Caf\xC3\xA9",     "5"},
    };
    // clang-format on
    for (int filler : {0, 20}) {
        for (const Row& row : rows) {
            HeaderMap m(row.keys);
            for (int i = 0; i < filler; ++i)
                m.insert_or_assign("X-Filler-" + std::to_string(i), "f");
            m.insert_or_assign("Content-Length", "1");
            m.insert_or_assign("content-length", "2");
            m.insert_or_assign("Content-Length", "3");
            m.insert_or_assign("caf\xC3\xA9", "4");
            m.insert_or_assign("Caf\xC3\xA9", "5");
            const std::string* v = m.find(row.lookup);
            EXPECT_EQ(v ? v->c_str() : "(absent)", std::string(row.found ? row.found : "(absent)"))
                << row.lookup << (row.keys == K::Exact ? " exact" : " any case") << ", filler " << filler;
        }
    }
}

// A name replaced in other letter case is written as last set: a header rule
// spelt "cache-control" over a handler's "Cache-Control" is one header.
TEST(HeaderMapTest, ReplacingInOtherCaseKeepsOneEntryWithTheNewSpelling) {
    HeaderMap m;
    m.insert_or_assign("Cache-Control", "no-cache");
    m.insert_or_assign("ETag", "\"1\"");
    m.insert_or_assign("cache-control", "max-age=60");
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m.begin()->name, "cache-control");
    EXPECT_EQ(m.begin()->value, "max-age=60");
    EXPECT_EQ((m.begin() + 1)->name, "ETag");

    // A value set from a piece of itself.
    m.insert_or_assign("ETag", std::string_view(*m.find("ETag")).substr(1, 1));
    EXPECT_EQ(*m.find("etag"), "1");
}

// Entries kept across clear() are refilled in place; a value longer than
// the string kept reads its source exactly (under ASan, a source allocated
// to its size shows any read past it).
TEST(HeaderMapTest, RefilledEntriesGrowToTheirNewValues) {
    HeaderMap m;
    for (std::size_t length : {20u, 24u, 41u, 100u, 3u, 0u}) {
        m.clear();
        const std::string value(length, 'v');
        const std::string name(length / 2 + 1, 'n');
        m.insert_or_assign(name, value);
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m.begin()->name, name);
        EXPECT_EQ(*m.find(name), value) << length;
    }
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

TEST(HeaderMapTest, GivenBackStorageServesTheNextMapOnTheThread) {
    HeaderMap headers;
    for (int i = 0; i < 12; ++i) // past the linear limit: hashed
        headers.insert_or_assign("H" + std::to_string(i), "value that outgrows a short string " + std::to_string(i));
    const HeaderMap::Entry* storage = headers.begin();
    headers.give_back();
    EXPECT_TRUE(headers.empty());
    EXPECT_EQ(headers.find("H1"), nullptr);

    // Another map on this thread takes the array, old strings and all, and
    // shows none of its former entries; its keys compare as its own.
    HeaderMap params(HeaderMap::Keys::Exact);
    params.insert_or_assign("k", "v");
    EXPECT_EQ(params.begin(), storage);
    ASSERT_EQ(params.size(), 1u);
    EXPECT_EQ(*params.find("k"), "v");
    EXPECT_EQ(params.find("K"), nullptr);
    EXPECT_EQ(params.find("H0"), nullptr);

    // The map that gave its storage away fills again, folding case as before.
    headers.insert_or_assign("Host", "example");
    ASSERT_NE(headers.find("HOST"), nullptr);
    EXPECT_EQ(*headers.find("HOST"), "example");
    EXPECT_NE(headers.begin(), storage);
    EXPECT_EQ(headers.size(), 1u);

    // A string that a long header grew does not stay in the pool that long,
    // however it grew: a new entry, an entry reused after clear(), or a
    // value replaced.
    for (int way = 0; way < 3; ++way) {
        HeaderMap cookies;
        if (way > 0) {
            cookies.insert_or_assign("Cookie", "short");
            if (way == 1)
                cookies.clear();
        }
        cookies.insert_or_assign("Cookie", std::string(100000, 'c'));
        cookies.give_back();
        HeaderMap next;
        next.insert_or_assign("Host", "x");
        EXPECT_LT(next.begin()->name.capacity(), 100000u) << "way " << way;
        EXPECT_LT(next.begin()->value.capacity(), 100000u) << "way " << way;
    }
}

} // namespace
} // namespace brenvale::http
