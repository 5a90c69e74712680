/*
 * Checks the validators and the precondition rules against made-up stat results, so no test
 * touches a real file. One file of 1000 bytes with a fixed time, its tag and the dates around it
 * are shared constants, and most tests are tables of header values with the outcome expected for
 * that file. The write tests add a missing file, a directory and a file replaced by a lookalike.
 * The last test looks only at which mutex a name is given, not at threads competing for it.
 */
#include "handler/conditional.hpp"

#include "testing/parse.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace brenvale::handler {
namespace {

// Everything not set here stays zero, ctime included, and the device and inode are fixed. Two
// calls with equal arguments therefore describe the same version, and a test changes a single
// field to get another one.
struct stat file_stat(off_t size, time_t seconds, long nanoseconds) {
    struct stat st {};
    // The file type bits matter: FileVersion::of fills in validators for a regular file only.
    st.st_mode = S_IFREG | 0644;
    st.st_size = size;
    st.st_mtim.tv_sec = seconds;
    st.st_mtim.tv_nsec = nanoseconds;
    st.st_dev = 7;
    st.st_ino = 42;
    return st;
}

http::HeaderMap headers_of(std::initializer_list<std::pair<std::string, std::string>> fields) {
    http::HeaderMap map;
    for (const auto& [name, value] : fields)
        map.insert_or_assign(name, value);
    return map;
}

// 784111777 is Sun, 06 Nov 1994 08:49:37 GMT.
const Validators kFile = Validators::of(file_stat(1000, 784111777, 500));
// Must stay below kFile, because globals in one source file are initialised in order of
// definition. The copy into a string is needed too: the view points into a temporary EntityTag
// that is gone after this statement. The value is "3e8-ae1b981bc490bf4", 3e8 being 1000.
const std::string kTag = std::string(kFile.etag().view());
constexpr const char* kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
// One second to either side is the nearest an HTTP date can come, so these two catch a comparison
// that is off by one or has the wrong direction.
constexpr const char* kSecondBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr const char* kSecondAfter = "Sun, 06 Nov 1994 08:49:38 GMT";

TEST(ValidatorsTest, TagIsSizeAndNanosecondsInHex) {
    struct Case {
        off_t size;
        time_t seconds;
        long nanoseconds;
        std::string etag;
    };
    // The third row by hand: 1 s and 1 ns make 1000000001 ns, which is 3b9aca01. The first shows
    // that zero is written as one digit. The fourth has 16 digits on both sides, the longest tag
    // possible at 35 characters.
    const Case cases[] = {
        {0, 0, 0, "\"0-0\""},
        {1000, 784111777, 500, "\"3e8-ae1b981bc490bf4\""},
        {1, 1, 1, "\"1-3b9aca01\""},
        {0x7fffffffffffffff, 1798070400, 999999999, "\"7fffffffffffffff-18f40780ccbfc9ff\""},
        // Before 1970: the nanoseconds as a 64-bit two's complement.
        {5, -1, 0, "\"5-ffffffffc4653600\""},
    };
    for (const Case& c : cases) {
        const Validators v = Validators::of(file_stat(c.size, c.seconds, c.nanoseconds));
        EXPECT_EQ(v.etag().view(), c.etag) << c.size << " " << c.seconds << "." << c.nanoseconds;
        // The seconds stay signed: the last row still has -1 here, although its nanoseconds have
        // wrapped.
        EXPECT_EQ(v.mtime_seconds, c.seconds);
    }
    // Only size and time go in: another inode and device give the same tag.
    struct stat copy = file_stat(1000, 784111777, 500);
    copy.st_ino = 99;
    copy.st_dev = 3;
    EXPECT_EQ(Validators::of(copy).etag().view(), kTag);
    // One nanosecond apart is another version.
    EXPECT_NE(Validators::of(file_stat(1000, 784111777, 501)).etag().view(), kTag);
}

TEST(ValidatorsTest, SetsETagAndLastModified) {
    // The request is parsed from memory only to have an object to set headers on; its own fields
    // play no part.
    auto request = testing::parse_request(http::BufferedStream(http::HttpStream::memory("GET / HTTP/1.1\r\n\r\n")));
    ASSERT_TRUE(request.has_value());
    set_validators(*request, kFile);
    EXPECT_EQ(*request->response_headers.find("ETag"), kTag);
    // Comparing the full text also checks the length passed for the date, and that the 500 ns of
    // kFile leave no trace in it.
    EXPECT_EQ(*request->response_headers.find("Last-Modified"), kDate);
}

TEST(EntityTagListTest, StrongAndWeakComparison) {
    struct Case {
        std::string field;
        std::string etag;
        bool strong;
        bool weak;
    };
    // Strong and weak differ only in rows where the matching tag has W/ on at least one side. The
    // prefix is read in upper case only, so w/"a" is malformed. In "a", junk the match is returned
    // before the fault is reached, while in "b", junk, "a" the fault comes first and hides the
    // match.
    const Case cases[] = {
        {"*", "\"a\"", true, true},
        {" * ", "\"a\"", true, true},
        {"\"a\"", "\"a\"", true, true},
        {"W/\"a\"", "\"a\"", false, true},
        {"\"a\"", "W/\"a\"", false, true},
        {"W/\"a\"", "W/\"a\"", false, true},
        {"\"b\"", "\"a\"", false, false},
        {"\"b\", \"a\"", "\"a\"", true, true},
        {"\"b\",\"a\"", "\"a\"", true, true},
        {"\"b\" ,\t\"a\"", "\"a\"", true, true},
        {", ,\"a\",", "\"a\"", true, true},
        {"\"b\", W/\"a\"", "\"a\"", false, true},
        {"\"a,b\"", "\"a,b\"", true, true},
        {"\"a,b\"", "\"a\"", false, false},
        {"\"\"", "\"\"", true, true},
        {"\"A\"", "\"a\"", false, false},
        // Malformed lists are read up to the fault.
        {"a", "\"a\"", false, false},
        {"\"a", "\"a\"", false, false},
        {"\"b\" \"a\"", "\"a\"", false, false},
        {"\"b\", junk, \"a\"", "\"a\"", false, false},
        {"\"a\", junk", "\"a\"", true, true},
        {"w/\"a\"", "\"a\"", false, false},
        {"*, \"a\"", "\"b\"", false, false},
        {"", "\"a\"", false, false},
    };
    for (const Case& c : cases) {
        // Each row runs under both comparisons, so a change to one that leaks into the other shows
        // up.
        EXPECT_EQ(etag_list_matches(c.field, c.etag, false), c.strong) << c.field << " vs " << c.etag;
        EXPECT_EQ(etag_list_matches(c.field, c.etag, true), c.weak) << c.field << " vs " << c.etag;
    }
}

TEST(ReadPreconditionsTest, EvaluatedInOrder) {
    using enum ReadOutcome;
    struct Case {
        http::HeaderMap headers;
        ReadOutcome outcome;
        const char* why;
    };
    // Same size as kFile but another time, so a comparison that looked at the size alone would
    // wrongly match.
    const std::string other = "\"3e8-0\"";
    // Rows with two headers fix the order. An If-Match that fails gives PreconditionFailed even
    // though If-None-Match would give NotModified; one that passes lets If-None-Match decide. A
    // tag header also silences its date: with If-Match present, a date one second too early no
    // longer fails the request.
    const Case cases[] = {
        {headers_of({}), Proceed, "no preconditions"},
        {headers_of({{"If-Match", kTag}}), Proceed, "If-Match names the file"},
        {headers_of({{"If-Match", "*"}}), Proceed, "If-Match * on an existing file"},
        {headers_of({{"If-Match", other}}), PreconditionFailed, "If-Match names another version"},
        {headers_of({{"If-Match", "W/" + kTag}}), PreconditionFailed, "If-Match compares strongly"},
        {headers_of({{"If-Unmodified-Since", kDate}}), Proceed, "unmodified since its own time"},
        {headers_of({{"If-Unmodified-Since", kSecondAfter}}), Proceed, "unmodified since later"},
        {headers_of({{"If-Unmodified-Since", kSecondBefore}}), PreconditionFailed, "modified after the date"},
        {headers_of({{"If-Unmodified-Since", "yesterday"}}), Proceed, "an unparseable date is ignored"},
        {headers_of({{"If-Match", kTag}, {"If-Unmodified-Since", kSecondBefore}}), Proceed,
         "If-Unmodified-Since is not read with If-Match"},
        {headers_of({{"If-None-Match", kTag}}), NotModified, "If-None-Match names the file"},
        {headers_of({{"If-None-Match", "W/" + kTag}}), NotModified, "If-None-Match compares weakly"},
        {headers_of({{"If-None-Match", other + ", " + kTag}}), NotModified, "a list"},
        {headers_of({{"If-None-Match", "*"}}), NotModified, "If-None-Match *"},
        {headers_of({{"If-None-Match", other}}), Proceed, "If-None-Match names another version"},
        {headers_of({{"If-Modified-Since", kDate}}), NotModified, "not modified since its own time"},
        {headers_of({{"If-Modified-Since", kSecondAfter}}), NotModified, "not modified since later"},
        {headers_of({{"If-Modified-Since", kSecondBefore}}), Proceed, "modified since"},
        {headers_of({{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}}), NotModified, "RFC 850 date"},
        {headers_of({{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}}), NotModified, "asctime date"},
        {headers_of({{"If-Modified-Since", "06 Nov 1994"}}), Proceed, "an unparseable date is ignored"},
        {headers_of({{"If-None-Match", other}, {"If-Modified-Since", kDate}}), Proceed,
         "If-Modified-Since is not read with If-None-Match"},
        {headers_of({{"If-Match", other}, {"If-None-Match", kTag}}), PreconditionFailed, "412 before 304"},
        {headers_of({{"If-Unmodified-Since", kSecondBefore}, {"If-Modified-Since", kDate}}), PreconditionFailed,
         "If-Unmodified-Since before If-Modified-Since"},
        {headers_of({{"If-Match", kTag}, {"If-None-Match", kTag}}), NotModified, "both pass to If-None-Match"},
        {headers_of({{"if-none-match", kTag}}), NotModified, "names in any letter case (RFC 9110 5.1)"},
        {headers_of({{"IF-MATCH", other}}), PreconditionFailed, "names in any letter case, If-Match"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(evaluate_read_preconditions(c.headers, kFile), c.outcome) << c.why;
}

TEST(IfRangeTest, OnlyAnExactStrongValidatorLetsTheRangeApply) {
    struct Case {
        std::string value; // "-": no If-Range
        bool allowed;
    };
    // The value is taken as one validator, never as a list, so kTag followed by , "x" is refused
    // although it contains the right tag. Dates have to be equal, which is why both neighbouring
    // seconds fail, but the RFC 850 form of the same second passes.
    const Case cases[] = {
        {"-", true},
        {kTag, true},
        {"W/" + kTag, false},
        {"\"3e8-0\"", false},
        {kTag + ", \"x\"", false},
        {kDate, true},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true},
        {kSecondAfter, false},
        {kSecondBefore, false},
        {"tomorrow", false},
        {"", false},
    };
    for (const Case& c : cases) {
        // The dash stands for a request without the header, where the range applies with nothing
        // to compare.
        http::HeaderMap headers = c.value == "-" ? headers_of({}) : headers_of({{"If-Range", c.value}});
        EXPECT_EQ(if_range_allows(headers, kFile), c.allowed) << c.value;
    }
}

TEST(WritePreconditionsTest, HonourIfMatchIfNoneMatchAndIfUnmodifiedSince) {
    const FileVersion existing = FileVersion::of(file_stat(1000, 784111777, 500));
    const FileVersion missing{};
    struct stat dir_st {};
    // As a directory it exists but is not regular, so its validators stay zero and no entity tag
    // can name it.
    dir_st.st_mode = S_IFDIR | 0755;
    const FileVersion directory = FileVersion::of(dir_st);
    struct Case {
        http::HeaderMap headers;
        const FileVersion* current;
        bool holds;
        const char* why;
    };
    // The directory rows show the difference between a star and a tag: If-None-Match * fails
    // because something is there, while If-Match with a tag fails because a directory has none.
    // With no file, If-Match fails in both forms, but If-None-Match and If-Unmodified-Since hold.
    const Case cases[] = {
        {headers_of({}), &existing, true, "none"},
        {headers_of({}), &missing, true, "none, no file"},
        {headers_of({{"If-Match", kTag}}), &existing, true, "If-Match names the file"},
        {headers_of({{"If-Match", "\"3e8-0\""}}), &existing, false, "If-Match names another version"},
        {headers_of({{"If-Match", "W/" + kTag}}), &existing, false, "If-Match compares strongly"},
        {headers_of({{"If-Match", kTag}}), &missing, false, "If-Match on no file"},
        {headers_of({{"If-Match", "*"}}), &existing, true, "If-Match * replaces only an existing file"},
        {headers_of({{"If-Match", "*"}}), &missing, false, "If-Match * on no file"},
        {headers_of({{"If-Match", kTag}}), &directory, false, "a directory has no tag"},
        {headers_of({{"If-None-Match", "*"}}), &missing, true, "If-None-Match * creates"},
        {headers_of({{"If-None-Match", "*"}}), &existing, false, "If-None-Match * never replaces"},
        {headers_of({{"If-None-Match", "*"}}), &directory, false, "If-None-Match * and a directory"},
        {headers_of({{"If-None-Match", kTag}}), &existing, false, "If-None-Match names the file"},
        {headers_of({{"If-None-Match", "W/" + kTag}}), &existing, false, "If-None-Match compares weakly"},
        {headers_of({{"If-None-Match", "\"x\""}}), &existing, true, "If-None-Match names another"},
        {headers_of({{"If-None-Match", kTag}}), &missing, true, "If-None-Match on no file"},
        {headers_of({{"If-Unmodified-Since", kDate}}), &existing, true, "unmodified since"},
        {headers_of({{"If-Unmodified-Since", kSecondBefore}}), &existing, false, "modified since"},
        {headers_of({{"If-Unmodified-Since", kSecondBefore}}), &missing, true, "no file: no date to compare"},
        {headers_of({{"If-Unmodified-Since", "soon"}}), &existing, true, "an unparseable date is ignored"},
        {headers_of({{"If-Match", kTag}, {"If-Unmodified-Since", kSecondBefore}}), &existing, true,
         "If-Unmodified-Since is not read with If-Match"},
        {headers_of({{"If-Match", kTag}, {"If-None-Match", "*"}}), &existing, false, "both are honoured"},
        {headers_of({{"If-Modified-Since", kSecondAfter}}), &existing, true, "If-Modified-Since is for reads"},
    };
    for (const Case& c : cases) {
        // The expected value is worked out from the row: any header counts except
        // If-Modified-Since, which stands alone in its row. A new row that combines it with a
        // write precondition would need another formula here.
        EXPECT_EQ(has_write_preconditions(c.headers), c.headers.size() > 0 && !c.headers.contains("If-Modified-Since"))
            << c.why;
        // No earlier version is passed, so a tag match alone is enough in this table.
        EXPECT_EQ(write_preconditions_hold(c.headers, *c.current), c.holds) << c.why;
    }
}

// A file replaced between the check before the body and the one before the
// rename, by one of the same size and time: If-Match fails the second time.
TEST(WritePreconditionsTest, IfMatchFailsWhenTheFileWasReplacedMeanwhile) {
    const FileVersion seen = FileVersion::of(file_stat(1000, 784111777, 500));
    struct stat replaced_st = file_stat(1000, 784111777, 500);
    // The inode is the only difference from seen (43 against 42); size and time, and so the tag,
    // are the same.
    replaced_st.st_ino = 43;
    const FileVersion replaced = FileVersion::of(replaced_st);
    const http::HeaderMap if_match = headers_of({{"If-Match", kTag}});
    // Without the earlier version the replacement goes unnoticed, since its tag is equal to kTag.
    EXPECT_TRUE(write_preconditions_hold(if_match, replaced));
    EXPECT_TRUE(write_preconditions_hold(if_match, seen, &seen));
    // The tag still matches, so it is same_version that turns this down, by the inode.
    EXPECT_FALSE(write_preconditions_hold(if_match, replaced, &seen));
    // A star names no particular version, so a replacement in between does not matter to it.
    EXPECT_TRUE(write_preconditions_hold(headers_of({{"If-Match", "*"}}), replaced, &seen));
}

TEST(NameLocksTest, OneNameOneMutexNamesSpreadOverMany) {
    NameLocks locks;
    std::set<const std::mutex*> used;
    for (int i = 0; i < 1000; ++i) {
        const std::string name = "/srv/www/file" + std::to_string(i);
        // The temporary lock is released at the end of the statement. Keeping it in a variable
        // would make the next hold of the same name lock a mutex this thread already owns. The
        // pointer stays good, as the mutex belongs to locks.
        const std::mutex* first = locks.hold(name).mutex();
        EXPECT_EQ(locks.hold(name).mutex(), first) << name;
        used.insert(first);
    }
    // More than half of the 64 mutexes must be used. With 1000 names, about 16 for each mutex, an
    // even hash reaches nearly all of them; the low bound leaves room for differences between
    // std::hash implementations and still catches names crowding onto a few.
    EXPECT_GT(used.size(), 32u);
}

} // namespace
} // namespace brenvale::handler
