/*
 * Pins down what load_config_file makes of a JSON file: which values reach which ServerConfig
 * field, which mistakes come back as an error, and which ones end the process. A typical test
 * writes a file through the fixture's write(), loads it into a new ServerConfig and compares
 * fields or the exact error text. Tables of cases rewrite the same c.json row by row, so one path
 * serves the whole loop. Loads can also change the log level and working directory of the whole
 * process, which the fixture resets after the test along with the environment variables.
 */
#include "app/config_file.hpp"

#include "app/detail/front_fixture.hpp"

#include "log/logger.hpp"
#include "os/working_directory.hpp"
#include "regex/matcher.hpp"
#include "regex/regex.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <unistd.h>

namespace brenvale::app {
namespace {

using namespace testing;

// Inside brenvale::app the plain name testing finds the project's own namespace, so GoogleTest's
// must be written ::testing throughout.
class ConfigFileTest : public testing::FrontFixture {};

// Needs no file or fixture, since the two conversions are pure functions.
TEST(ConfigNumberTest, ConversionsTruncateAndSaturate) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double in;
        std::uint16_t u16;
        std::uint8_t u8;
    };
    // One input goes through both widths, so a row can saturate in one and not the other: 256
    // stays 256 as u16 but becomes 255 as u8. Fractions are cut, not rounded (65534.99 gives
    // 65534), anything below zero and NaN give 0, and too large values, infinity included, give
    // the type's maximum.
    const Case cases[] = {
        {8080.9, 8080, 255}, {-5, 0, 0},        {70000, 65535, 255}, {65535.99, 65535, 255}, {65534.99, 65534, 255},
        {0.99, 0, 0},        {-0.5, 0, 0},      {nan, 0, 0},         {inf, 65535, 255},      {-inf, 0, 0},
        {3.7, 3, 3},         {255.5, 255, 255}, {256, 256, 255},     {1000, 1000, 255},      {1e300, 65535, 255},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(number_to_u16(c.in), c.u16) << c.in;
        EXPECT_EQ(number_to_u8(c.in), c.u8) << c.in;
    }
}

// Keys and fields do not share their names throughout: "pool_config" fills pool_conf, and
// "pending_buffer_size" fills incoming_buf_size. The keys with side effects or rules of their own,
// such as "log_level", "root_dir" and "headers", have separate tests.
TEST_F(ConfigFileTest, EveryKeySetsItsField) {
    const std::string path = write("c.json", R"({
        // comments are allowed
        "port": 8080.9,
        "keep_alive_timeout": 2.5,
        "keep_alive_requests": 70000,
        "log_file": "C:\\logs\\a.log",
        "bind": "127.0.0.1",
        "read_only": true,
        "shutdown_timeout": 0.5,
        "allowed_hosts": ["files.example", "NAS.local"],
        "pool_config": {"n_workers": 3, "pending_buffer_size": 8}
    })");
    ServerConfig config;
    ASSERT_TRUE(load_config_file(config, path));
    EXPECT_EQ(config.port, 8080);
    // 2.5 seconds splits into 2 whole seconds and 500,000,000 nanoseconds.
    EXPECT_EQ(config.keep_alive_timeout, (Duration{2, 500'000'000}));
    EXPECT_EQ(config.keep_alive_requests, 65535);
    EXPECT_EQ(config.log_file, R"(C:\\logs\\a.log)"); // escapes stay as written
    EXPECT_EQ(config.bind, "127.0.0.1");
    EXPECT_TRUE(config.read_only);
    EXPECT_EQ(config.shutdown_timeout, (Duration{0, 500'000'000}));
    EXPECT_EQ(config.allowed_hosts, (std::vector<std::string>{"files.example", "NAS.local"}));
    EXPECT_EQ(config.pool_conf.n_workers, 3);
    EXPECT_EQ(config.pool_conf.incoming_buf_size, 8);
    // The JSON says nothing about this field, so it must keep its unset default.
    EXPECT_EQ(config.pool_conf.max_jobs, std::nullopt);
}

// Mistakes in a well-formed file are returned to the caller as text, unlike unreadable files and
// syntax errors, which end the process.
TEST_F(ConfigFileTest, WrongKindsAndBadValuesAreErrors) {
    // Written once up front only to learn the path, which the expected messages below contain.
    const std::string path = write("c.json", "");
    const std::string p = "Parsing config file (" + path + "): ";
    // A 1 followed by 400 zeros is far beyond the largest double, about 1.8e308.
    const std::string huge = R"({"keep_alive_timeout": 1)" + std::string(400, '0') + "}";
    struct Case {
        std::string json;
        std::string error;
    };
    // Rows with p expect the file's path in front of the message; the log level, directory and
    // top-level object errors come without it. 18446744073709551616 is 2^64, one more than 64 bits
    // can hold. A log level of 1000 is reported as 255 because the number is saturated to 8 bits
    // before it is checked.
    const Case cases[] = {
        {R"({"port": "80"})", p + "Expected number for \"port\""},
        {R"({"keep_alive_timeout": true})", p + "Expected number for \"keep_alive_timeout\""},
        {R"({"keep_alive_requests": null})", p + "Expected number for \"keep_alive_requests\""},
        {R"({"log_level": "2"})", p + "Expected number for \"log_level\""},
        {R"({"log_file": 5})", p + "Expected string for \"log_file\""},
        {R"({"root_dir": []})", p + "Expected string for \"root_dir\""},
        {R"({"bind": 127})", p + "Expected string for \"bind\""},
        {R"({"bind": null})", p + "Expected string for \"bind\""},
        {R"({"read_only": "true"})", p + "Expected boolean for \"read_only\""},
        {R"({"read_only": 1})", p + "Expected boolean for \"read_only\""},
        {R"({"read_only": null})", p + "Expected boolean for \"read_only\""},
        {R"({"shutdown_timeout": "10"})", p + "Expected number for \"shutdown_timeout\""},
        {R"({"shutdown_timeout": 18446744073709551616})", p + "Invalid duration for \"shutdown_timeout\""},
        {R"({"max_upload_size": "1M"})", p + "Expected number for \"max_upload_size\""},
        {R"({"max_upload_size": 1.5})", p + "Invalid size for \"max_upload_size\""},
        {R"({"max_upload_size": 18446744073709551616})", p + "Invalid size for \"max_upload_size\""},
        {R"({"allowed_hosts": "files.example"})", p + "Expected list of strings for \"allowed_hosts\""},
        {R"({"allowed_hosts": ["a", 1]})", p + "Expected list of strings for \"allowed_hosts\""},
        {R"({"allowed_hosts": [""]})", p + "Expected list of strings for \"allowed_hosts\""},
        {R"({"allowed_hosts": [["a"]]})", p + "Expected list of strings for \"allowed_hosts\""},
        {R"({"allowed_hosts": null})", p + "Expected list of strings for \"allowed_hosts\""},
        {R"({"pool_config": 1})", p + "Expected object for \"pool_config\""},
        {R"({"headers": {}})", p + "Expected array for \"headers\""},
        {R"({"headers": "no-cache"})", p + "Expected array for \"headers\""},
        {R"({"headers": [1]})", p + "Expected object for \"headers\""},
        {R"({"headers": [{"pattern": 1, "set": {}}]})", p + "Expected string for \"pattern\""},
        {R"({"headers": [{"pattern": "x", "set": []}]})", p + "Expected object for \"set\""},
        {R"({"headers": [{"pattern": "x", "set": {"X-A": 1}}]})", p + "Expected string for \"X-A\""},
        {R"({"headers": [{"set": {}}]})", p + "Missing \"pattern\" for \"headers\""},
        {R"({"headers": [{"pattern": "x"}]})", p + "Missing \"set\" for \"headers\""},
        {R"({"headers": [{"pattern": "x(", "set": {}}]})",
         p + "Invalid pattern \"x(\" for \"headers\": Missing closing ')'"},
        {R"({"headers": [{"pattern": "x", "set": {}}, {"pattern": "*.html", "set": {}}]})",
         p + "Invalid pattern \"*.html\" for \"headers\": Expected pattern before '*'"},
        {R"({"headers": [{"pattern": "x", "set": {"Bad Name": "1"}}]})", p + "Invalid header name: \"Bad Name\""},
        {R"({"headers": [{"pattern": "x", "set": {"content-length": "1"}}]})",
         p + "Header is set by the server: \"content-length\""},
        {R"({"pool_config": {"n_workers": "4"}})", p + "Expected number for \"n_workers\""},
        {huge, p + "Invalid duration for \"keep_alive_timeout\""}, // parsed as infinity
        {R"({"keep_alive_timeout": 18446744073709551616})", p + "Invalid duration for \"keep_alive_timeout\""},
        {R"({"log_level": 4})", "Invalid log level: 4"},
        {R"({"log_level": 1000})", "Invalid log level: 255"},
        {R"({"root_dir": "no-such-dir"})", "No such file or directory"},
        {R"([])", "Expected json object"},
        {R"("text")", "Expected json object"},
    };
    for (const Case& c : cases) {
        write("c.json", c.json);
        ServerConfig config;
        auto r = load_config_file(config, path);
        // The error may be read only from a failed load, so an unexpected success has to stop the
        // test here.
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error(), c.error) << c.json;
    }
}

// Patterns and values are taken as written, a backslash included: "\.html$"
// is the pattern's own escape of the dot.
TEST_F(ConfigFileTest, HeaderRulesKeepTheirOrder) {
    // The raw string puts a single backslash before the dot into the file. Standard JSON has no
    // such escape, so this also shows that the parser lets it through.
    const std::string path = write("c.json", R"({"headers": [
        {"pattern": "\.html$", "set": {"Cache-Control": "no-cache"}},
        {"pattern": "^/assets/", "set": {"X-B": "2", "Cache-Control": "max-age=31536000, immutable", "X-A": "1"}},
        {"pattern": "", "set": {}}
    ]})");
    ServerConfig config;
    ASSERT_TRUE(load_config_file(config, path));
    // The checks below index rules 0 to 2, so a wrong count must stop the test first.
    ASSERT_EQ(config.header_rules.size(), 3u);
    using Set = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(config.header_rules[0].set, (Set{{"Cache-Control", "no-cache"}}));
    // Rules stay in file order, but the headers within one rule come out sorted by name: the file
    // has X-B, Cache-Control, X-A.
    EXPECT_EQ(config.header_rules[1].set,
              (Set{{"Cache-Control", "max-age=31536000, immutable"}, {"X-A", "1"}, {"X-B", "2"}}));
    EXPECT_TRUE(config.header_rules[2].set.empty());
    struct Row {
        // Index into config.header_rules.
        std::size_t rule;
        std::string_view path;
        bool matches;
    };
    // clang-format off
    static constexpr Row rows[] = {
        {0, "/index.html",       true},
        {0, "/indexhtml",        false}, // the dot is escaped
        {0, "/a.html/b",         false},
        {1, "/assets/app.js",    true},
        {1, "/x/assets/app.js",  false},
        {2, "/anything",         true},
    };
    // clang-format on
    for (const Row& row : rows)
        EXPECT_EQ(regex::has_match(config.header_rules[row.rule].pattern, row.path), row.matches)
            << row.rule << " " << row.path;

    // A later file's list replaces the whole list.
    ASSERT_TRUE(load_config_file(config, write("d.json", R"({"headers": []})")));
    // The same config held three rules before this load, so merging or appending would leave some
    // behind.
    EXPECT_TRUE(config.header_rules.empty());
}

// Fractions and values from 2^64 up are refused; the table of errors above covers those.
TEST_F(ConfigFileTest, MaxUploadSizeIsAWholeByteCountOrNull) {
    const std::string path = write("c.json", "");
    struct Case {
        // Pasted into the JSON without quotes, so "null" arrives as the JSON null and not as a
        // string.
        std::string value;
        std::optional<std::uint64_t> limit;
    };
    // Numbers pass through a double. Just below 2^64 neighbouring doubles lie 2048 apart, so 2^64
    // - 2048 = 18446744073709549568 is the last value that fits, and the next double is 2^64
    // itself.
    const Case cases[] = {
        {"0", 0},
        {"1", 1},
        {"1048576", 1048576},
        {"9007199254740992", 9007199254740992u},         // 2^53
        {"18446744073709549568", 18446744073709549568u}, // the largest double below 2^64
        {"null", std::nullopt},
    };
    for (const Case& c : cases) {
        write("c.json", R"({"max_upload_size": )" + c.value + "}");
        ServerConfig config;
        config.max_upload_size = 7; // null takes a limit away
        ASSERT_TRUE(load_config_file(config, path)) << c.value;
        EXPECT_EQ(config.max_upload_size, c.limit) << c.value;
    }
}

TEST_F(ConfigFileTest, ReadOnlyTakesEitherBoolean) {
    const std::string path = write("c.json", "");
    for (bool value : {true, false}) {
        write("c.json", std::string(R"({"read_only": )") + (value ? "true" : "false") + "}");
        ServerConfig config;
        // Starting from the opposite value makes the test fail if the key is ignored, whatever the
        // default is.
        config.read_only = !value;
        ASSERT_TRUE(load_config_file(config, path)) << value;
        EXPECT_EQ(config.read_only, value);
    }
}

// 10^19 seconds is above the signed 64-bit maximum (about 9.2 * 10^18) but below the unsigned one
// (about 1.8 * 10^19). Doubles of that size are 2048 apart, so the tiny fraction is lost in
// parsing and the nanoseconds come out as 0.
TEST_F(ConfigFileTest, LargeButValidTimeoutIsAccepted) {
    const std::string path = write("c.json", R"({"keep_alive_timeout": 10000000000000000000.0000000005})");
    ServerConfig config;
    ASSERT_TRUE(load_config_file(config, path));
    EXPECT_EQ(config.keep_alive_timeout, (Duration{10'000'000'000'000'000'000u, 0}));
}

// The level takes effect in the logger during the load itself, so it is read back from
// log::level() and not from the config.
TEST_F(ConfigFileTest, LogLevelActsAtOnce) {
    struct Case {
        const char* json;
        log::LogLevel level;
    };
    const Case cases[] = {{R"({"log_level": 3.7})", 3}, {R"({"log_level": 0})", 0}, {R"({"log_level": 2})", 2}};
    const std::string path = write("c.json", "");
    for (const Case& c : cases) {
        // Back to a known level for each row, so that the level left by the row before cannot
        // stand in for the one under test.
        log::set_level(log::kError);
        write("c.json", c.json);
        ServerConfig config;
        ASSERT_TRUE(load_config_file(config, path)) << c.json;
        EXPECT_EQ(log::level(), c.level) << c.json;
    }
}

TEST_F(ConfigFileTest, PendingBufferSizeOfOtherKindsMeansUnbounded) {
    struct Case {
        const char* value;
        std::optional<std::uint16_t> expected;
    };
    const Case cases[] = {{"null", std::nullopt}, {"\"x\"", std::nullopt},
                          {"{}", std::nullopt},   {"0", 0},
                          {"70000", 65535},       {"12.9", 12}};
    const std::string path = write("c.json", "");
    for (const Case& c : cases) {
        write("c.json", std::string(R"({"pool_config": {"pending_buffer_size": )") + c.value + "}}");
        ServerConfig config;
        // A value already present shows that the unbounded cases clear the field instead of
        // leaving it alone.
        config.pool_conf.incoming_buf_size = 99;
        ASSERT_TRUE(load_config_file(config, path)) << c.value;
        EXPECT_EQ(config.pool_conf.incoming_buf_size, c.expected) << c.value;
    }
}

// The replacement is purely textual and not limited to the start of the path: with HOME set to
// "a", "~/~" becomes "a/a", which is then taken relative to the working directory.
TEST_F(ConfigFileTest, RootDirExpandsEveryTildeWithHome) {
    fs::create_directories(dir_ / "home" / "www");
    // A directory really named "~" gives the unexpanded path somewhere to lead when HOME is unset
    // or unusable; without it the load would fail.
    fs::create_directories(dir_ / "~" / "www");
    fs::create_directories(dir_ / "a" / "a");
    const std::string path = write("c.json", R"({"root_dir": "~/www"})");
    struct Case {
        std::optional<std::string> home;
        const char* root_dir;
        fs::path expected;
    };
    const Case cases[] = {
        {(dir_ / "home").string(), "~/www", dir_ / "home" / "www"},
        {std::nullopt, "~/www", dir_ / "~" / "www"},
        {std::string("\xff"), "~/www", dir_ / "~" / "www"}, // HOME that is not text is not used
        {std::string("a"), "~/~", dir_ / "a" / "a"},
    };
    for (const Case& c : cases) {
        // A successful load moves the process into root_dir, so each row must return to the test's
        // directory before relative paths are resolved again.
        ASSERT_TRUE(os::change_working_directory(dir_.string()));
        put_env("HOME", c.home);
        write("c.json", std::string(R"({"root_dir": ")") + c.root_dir + "\"}");
        ServerConfig config;
        ASSERT_TRUE(load_config_file(config, path)) << c.root_dir;
        // The system's view and the one kept by the os module must agree. The comparison works
        // because the fixture made dir_ canonical, with symbolic links resolved.
        EXPECT_EQ(fs::current_path(), c.expected) << c.root_dir;
        EXPECT_EQ(*os::working_directory().value(), c.expected.string()) << c.root_dir;
    }
}

TEST_F(ConfigFileTest, UnknownKeysWarnOnlyFromLevelTwo) {
    // One unknown key at the top level and one inside "pool_config"; both warnings carry the same
    // prefix.
    const std::string path = write("c.json", R"({"colour": 1, "pool_config": {"size": 2}})");
    const std::string p = "WARNING: Parsing config file (" + path + "): Unexpected key: ";

    ServerConfig config;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(load_config_file(config, path));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    // A "log_level" read earlier is what makes the warnings visible.
    ASSERT_TRUE(load_config_file(config, write("level.json", R"({"log_level": 2})")));
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(load_config_file(config, path));
    const std::string out = ::testing::internal::GetCapturedStderr();
    // Searching for each line separately leaves the order of the two warnings open.
    EXPECT_NE(out.find(p + "\"colour\"\n"), std::string::npos) << out;
    EXPECT_NE(out.find(p + "\"size\"\n"), std::string::npos) << out;
    // Unknown keys must leave the rendered fields at their defaults, even after three loads into
    // one config.
    EXPECT_EQ(render(config), render(ServerConfig{}));
}

// An object without keys leaves nothing to warn about, so the information line has to be the whole
// output.
TEST_F(ConfigFileTest, InformationLineAtLevelThree) {
    const std::string path = write("c.json", "{}");
    log::set_level(log::kInfo);
    ServerConfig config;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(load_config_file(config, path));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "INFO: Parsing config file: " + path + "\n");
}

// Both a missing file and a missing parent directory count as having no config. The load succeeds,
// and even at information level it must not announce a file it did not find.
TEST_F(ConfigFileTest, MissingFileChangesNothingSilently) {
    log::set_level(log::kInfo);
    for (const std::string& path : {(dir_ / "absent.json").string(), (dir_ / "absent" / "c.json").string()}) {
        ServerConfig config;
        // Differs from the default of 80, so a reset to defaults would show as well.
        config.port = 1234;
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(load_config_file(config, path)) << path;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << path;
        EXPECT_EQ(config.port, 1234) << path;
    }
}

// These failures never return to the caller: the message goes to stderr and the process exits with
// code 1.
TEST_F(ConfigFileTest, UnreadableOrInvalidFilesEndTheProcess) {
    const std::string big = (dir_ / "big.json").string();
    write("big.json", "");
    // Extending the file by one byte past the limit needs no real data, but resize_file requires
    // the file to exist, hence the write before it.
    fs::resize_file(big, kMaxConfigFileBytes + 1);
    struct Case {
        std::string path;
        std::string message;
    };
    // In bad.json the byte C3 opens a two-byte UTF-8 character and 28 cannot continue it. Read
    // errors name the file and are compared word for word, while the parse errors are given as
    // patterns.
    const Case cases[] = {
        {dir_.string(), "Error reading config file \"" + dir_.string() + "\": Is a directory\n"},
        {write("bad.json", "{\"port\": 1, \"x\": \"\xc3\x28\"}"),
         "Error reading config file \"" + (dir_ / "bad.json").string() + "\": stream did not contain valid UTF-8\n"},
        {big, "Error reading config file \"" + big + "\": File too large\n"},
        {write("syntax.json", R"({"port" 1})"), "Error parsing config file: [^\n]*Expected ':'\n"},
        {write("lexer.json", R"({"port": "80)"), "Error parsing config file: [^\n]+\n"},
        {write("empty.json", ""), "Error parsing config file: [^\n]+\n"},
    };
    for (const Case& c : cases) {
        // Only the parse messages are regular expressions already; the others hold paths and dots
        // that must be escaped to match literally.
        const bool is_regex = c.message.starts_with("Error parsing");
        ServerConfig config;
        // EXPECT_EXIT runs the load in a child process, so the exit does not end the test run. The
        // anchors make sure that nothing else is written to stderr.
        EXPECT_EXIT((void)load_config_file(config, c.path), ::testing::ExitedWithCode(1),
                    "^" + (is_regex ? c.message : ere_literal(c.message)) + "$")
            << c.path;
    }
}

// XDG_CONFIG_HOME wins over HOME, and a value that is not valid UTF-8 counts as unset: "\xff"
// falls through to HOME, and a bad HOME leaves no path at all. A trailing slash is not doubled.
TEST_F(ConfigFileTest, DefaultPathFromTheEnvironment) {
    struct Case {
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"/x", "/h", "/x/brenvale/config.json"},
        {"/x/", std::nullopt, "/x/brenvale/config.json"},
        {"", "/h", "brenvale/config.json"},
        {std::nullopt, "/h", "/h/.config/brenvale/config.json"},
        {"\xff", "/h", "/h/.config/brenvale/config.json"},
        {std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, "\xc0\xaf", std::nullopt},
    };
    for (const Case& c : cases) {
        // Both variables are set or removed for every row, so nothing carries over from the row
        // before or from the caller's environment.
        put_env("XDG_CONFIG_HOME", c.xdg);
        put_env("HOME", c.home);
        EXPECT_EQ(default_config_path(), c.expected) << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
    }
}

} // namespace
} // namespace brenvale::app
