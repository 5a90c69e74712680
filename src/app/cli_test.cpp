/*
 * Feeds argument lists to parse_command_line and compares a chosen part of the result, flattened
 * into a string, with the expected text. Successes and failures come back as the same kind of
 * string, so one table can mix good and bad command lines. Parsing also acts on the process, so
 * tests of the log level or the working directory reset that state before a case and read it back
 * afterwards. Configuration files are written under the fixture's temporary directory, where the
 * default path also leads.
 */
#include "app/cli.hpp"

#include "app/detail/front_fixture.hpp"

#include "log/logger.hpp"
#include "os/working_directory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace brenvale::app {
namespace {

using namespace testing;
using Args = std::vector<std::string>;

// The brackets make empty arguments and blanks visible in failure messages: {"-p", ""} prints as
// "[-p][]".
std::string joined(const Args& args) {
    std::string out;
    for (const std::string& a : args)
        out += "[" + a + "]";
    return out;
}

// The chosen field of the result, or "error: " and the error text.
template <typename Field> std::string outcome(const Args& args, Field field) {
    auto r = parse_command_line(args);
    return r ? field(*r) : "error: " + r.error();
}

// Passed to outcome by tests whose real subject lies elsewhere. There "80" simply means that
// parsing succeeded and left the default port.
std::string port(const ServerConfig& c) {
    return std::to_string(c.port);
}

// Each test runs in a fresh temporary directory, with the default
// configuration file looked for under it (XDG_CONFIG_HOME), and gets the
// working directory, HOME, XDG_CONFIG_HOME and the log level restored.
class CommandLineTest : public testing::FrontFixture {
protected:
    // The base runs first, since the path below is built from its dir_. No configuration file is
    // written here, so a test starts from the built-in defaults until it writes one.
    void SetUp() override {
        FrontFixture::SetUp();
        put_env("XDG_CONFIG_HOME", (dir_ / "xdg").string());
    }
};

TEST_F(CommandLineTest, IntegerOptions) {
    // Shows the three integer fields together, so a value stored in the wrong one would be
    // noticed.
    auto fields = [](const ServerConfig& c) {
        return "p" + std::to_string(c.port) + " n" + std::to_string(c.pool_conf.n_workers) + " r" +
               std::to_string(c.keep_alive_requests);
    };
    struct Case {
        Args args;
        std::string expected;
    };
    // The long run of zeros before 65535 passes because the limit applies to the value and not to
    // the length. In {"-p", "-n", "4"} the "-n" is taken as the port's value, so the error names
    // "-p". "--port=80" is unknown because options match as whole arguments. The last row has two
    // mistakes, and the earlier one is reported.
    const Case cases[] = {
        {{}, "p80 n16 r10000"},
        {{"-p", "8080", "-p", "81"}, "p81 n16 r10000"},
        {{"--port", "+80"}, "p80 n16 r10000"},
        {{"-p", "0080"}, "p80 n16 r10000"},
        {{"-p", "000000000000000000000065535"}, "p65535 n16 r10000"},
        {{"-p", "0"}, "p0 n16 r10000"},
        {{"-n", "4"}, "p80 n4 r10000"},
        {{"-n-workers", "4", "-r", "7"}, "p80 n4 r7"},
        {{"--keep-alive-requests", "0"}, "p80 n16 r0"},
        {{"-p", "65536"}, "error: Missing or incorrect argument for \"-p\""},
        {{"-p", "-1"}, "error: Missing or incorrect argument for \"-p\""},
        {{"-p", "8o"}, "error: Missing or incorrect argument for \"-p\""},
        {{"-p", "+"}, "error: Missing or incorrect argument for \"-p\""},
        {{"-p", "++1"}, "error: Missing or incorrect argument for \"-p\""},
        {{"-p", " 80"}, "error: Missing or incorrect argument for \"-p\""},
        {{"-p", ""}, "error: Missing or incorrect argument for \"-p\""},
        {{"--port", "x"}, "error: Missing or incorrect argument for \"--port\""},
        {{"-p"}, "error: Missing or incorrect argument for \"-p\""},
        {{"-p", "-n", "4"}, "error: Missing or incorrect argument for \"-p\""},
        {{"-n", "65536"}, "error: Missing or incorrect argument for \"-n\""},
        {{"-r", "1.5"}, "error: Missing or incorrect argument for \"-r\""},
        {{"--n-workers", "4"}, "p80 n4 r10000"},
        {{"-n", "2", "--n-workers", "5"}, "p80 n5 r10000"},
        {{"--n-workers", "x"}, "error: Missing or incorrect argument for \"--n-workers\""},
        {{"--n-workers"}, "error: Missing or incorrect argument for \"--n-workers\""},
        {{"--nworkers", "4"}, "error: Unknow argument: --nworkers"},
        {{"--port=80"}, "error: Unknow argument: --port=80"},
        {{"-P", "80"}, "error: Unknow argument: -P"},
        {{"-p", "81", "x", "-p", "bad"}, "error: Unknow argument: x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome(c.args, fields), c.expected) << joined(c.args);
}

TEST_F(CommandLineTest, KeepAliveIsNearestFloatSeconds) {
    // Prints whole seconds and nanoseconds apart, so the rounding to a 32-bit float shows exactly.
    auto timeout = [](const ServerConfig& c) {
        return std::to_string(c.keep_alive_timeout.secs) + "s " + std::to_string(c.keep_alive_timeout.nanos) + "ns";
    };
    const std::string bad_k = "error: Missing or incorrect argument for \"-k\"";
    struct Case {
        const char* value;
        std::string expected;
    };
    // Floats near 1e19 are 2^40 apart, hence the odd-looking 9999999980506447872, which is still
    // below 2^64. 18446744073709551615 rounds up to 2^64 and is refused. "1e-50" lies under the
    // smallest subnormal and becomes an accepted zero, whereas "-1e-40" is still a subnormal, so
    // it stays negative and is refused. "1e39" overflows to infinity and is refused too.
    const Case cases[] = {
        {"2.5", "2s 500000000ns"},
        {"0.0004", "0s 400000ns"},
        {"0.1", "0s 100000001ns"}, // 0.1f is 0.100000001490116...
        {"+1", "1s 0ns"},
        {".5", "0s 500000000ns"},
        {"5.", "5s 0ns"},
        {"1.5E+1", "15s 0ns"},
        {"120", "120s 0ns"},
        {"0", "0s 0ns"},
        {"-0", "0s 0ns"},
        {"1e-50", "0s 0ns"},
        {"1e19", "9999999980506447872s 0ns"},
        {"-1", bad_k},
        {"-1e-40", bad_k},
        {"nan", bad_k},
        {"NaN", bad_k},
        {"inf", bad_k},
        {"infinity", bad_k},
        {"1e39", bad_k},
        {"18446744073709551615", bad_k},
        {"1e", bad_k},
        {"e5", bad_k},
        {".", bad_k},
        {"", bad_k},
        {"+-1", bad_k},
        {"0x10", bad_k},
        {" 1", bad_k},
        {"1 ", bad_k},
        {"1,5", bad_k},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome({"-k", c.value}, timeout), c.expected) << c.value;
    // The long spelling fails with its own name in the message, both for a bad value and for a
    // missing one.
    EXPECT_EQ(outcome({"--keep-alive", "x"}, timeout), "error: Missing or incorrect argument for \"--keep-alive\"");
    EXPECT_EQ(outcome({"--keep-alive"}, timeout), "error: Missing or incorrect argument for \"--keep-alive\"");

    // --shutdown-timeout takes the same seconds and sets its own field.
    auto drain = [](const ServerConfig& c) { return render_duration(c.shutdown_timeout); };
    EXPECT_EQ(outcome({}, drain), "10s");
    EXPECT_EQ(outcome({"--shutdown-timeout", "2.5"}, drain), "2.5s");
    EXPECT_EQ(outcome({"--shutdown-timeout", "0"}, drain), "0ns");
    // Both options share one branch of the parser, so this checks that the shutdown value does not
    // land in the keep-alive field.
    EXPECT_EQ(outcome({"--shutdown-timeout", "2.5"}, timeout), outcome({}, timeout));
    EXPECT_EQ(outcome({"--shutdown-timeout", "-1"}, drain),
              "error: Missing or incorrect argument for \"--shutdown-timeout\"");
    EXPECT_EQ(outcome({"--shutdown-timeout"}, drain), "error: Missing or incorrect argument for \"--shutdown-timeout\"");
}

TEST_F(CommandLineTest, LogFileAndLogLevel) {
    // Stands in "(none)" for an unset log file, so that the rows about levels can also show that
    // the file was left alone.
    auto log_file = [](const ServerConfig& c) { return c.log_file.value_or("(none)"); };
    struct Case {
        Args args;
        std::string expected;
        // The level expected after parsing, checked for failing rows as well; 1 is the level set
        // before each case.
        log::LogLevel level;
    };
    // 4 and 255 fit the parser's limit of 255 and fail the later level check, while 300 and "-1"
    // do not parse at all, hence the two error texts. The last row fails on "bad" after level 0
    // was set, and the level stays 0.
    const Case cases[] = {
        {{"-l", "a.log", "--log", "b\\c.log"}, "b\\c.log", 1},
        {{"-l", "-h"}, "-h", 1}, // a value is taken whatever it looks like
        {{"--log-level", "0"}, "(none)", 0},
        {{"--log-level", "+002"}, "(none)", 2},
        {{"--log-level", "4"}, "error: Invalid log level: 4", 1},
        {{"--log-level", "255"}, "error: Invalid log level: 255", 1},
        {{"--log-level", "300"}, "error: Missing or incorrect argument for \"--log-level\"", 1},
        {{"--log-level", "-1"}, "error: Missing or incorrect argument for \"--log-level\"", 1},
        {{"--log-level"}, "error: Missing or incorrect argument for \"--log-level\"", 1},
        {{"-l"}, "error: Missing or incorrect argument for \"-l\"", 1},
        {{"--log-level", "0", "bad"}, "error: Unknow argument: bad", 0}, // applied effects stay
    };
    for (const Case& c : cases) {
        // The level is process-wide and outlives a case, so without this reset a row would see the
        // level left by the one before.
        log::set_level(log::kError);
        EXPECT_EQ(outcome(c.args, log_file), c.expected) << joined(c.args);
        EXPECT_EQ(log::level(), c.level) << joined(c.args);
    }
}

TEST_F(CommandLineTest, MaxUploadSizeIsBytes) {
    // Keeps an unset limit, "none", apart from a limit of "0", which is a real value.
    auto limit = [](const ServerConfig& c) {
        return c.max_upload_size ? std::to_string(*c.max_upload_size) : std::string("none");
    };
    struct Case {
        Args args;
        std::string expected;
    };
    // The largest accepted value is 2^64 - 1. For the number one above it, the parser holds
    // 1844674407370955161 when it reaches the last digit 6, where the bound is (2^64 - 1 - 6) / 10
    // = 1844674407370955160, so it is refused without wrapping around to a small limit. Suffixes
    // and fractions are refused as well, since the value is a plain count of bytes.
    const Case cases[] = {
        {{}, "none"},
        {{"--max-upload-size", "0"}, "0"},
        {{"--max-upload-size", "1048576"}, "1048576"},
        {{"--max-upload-size", "+10"}, "10"},
        {{"--max-upload-size", "5", "--max-upload-size", "6"}, "6"},
        {{"--max-upload-size", "18446744073709551615"}, "18446744073709551615"},
        {{"--max-upload-size", "18446744073709551616"},
         "error: Missing or incorrect argument for \"--max-upload-size\""},
        {{"--max-upload-size", "99999999999999999999"},
         "error: Missing or incorrect argument for \"--max-upload-size\""},
        {{"--max-upload-size", "-1"}, "error: Missing or incorrect argument for \"--max-upload-size\""},
        {{"--max-upload-size", "1M"}, "error: Missing or incorrect argument for \"--max-upload-size\""},
        {{"--max-upload-size", "1.5"}, "error: Missing or incorrect argument for \"--max-upload-size\""},
        {{"--max-upload-size", ""}, "error: Missing or incorrect argument for \"--max-upload-size\""},
        {{"--max-upload-size"}, "error: Missing or incorrect argument for \"--max-upload-size\""},
        {{"--max-upload-size=10"}, "error: Unknow argument: --max-upload-size=10"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome(c.args, limit), c.expected) << joined(c.args);

    // The command line wins over the file.
    write("xdg/brenvale/config.json", R"({"max_upload_size": 100})");
    // Shows first that the file is really read, so that the 200 below proves an override and not
    // an ignored file.
    EXPECT_EQ(outcome({}, limit), "100");
    EXPECT_EQ(outcome({"--max-upload-size", "200"}, limit), "200");
}

TEST_F(CommandLineTest, BindAddressAndReadOnly) {
    // Joins the address and the mode, so a row also shows that setting one leaves the other at its
    // default.
    auto fields = [](const ServerConfig& c) { return c.bind + (c.read_only ? " read-only" : " read-write"); };
    struct Case {
        Args args;
        std::string expected;
    };
    // The address is stored without being resolved, which is why a host name, a scoped address and
    // even "-p" all pass here. "--read-only" takes no value, so the "true" after it is read as the
    // next option and is unknown.
    const Case cases[] = {
        {{}, "::0 read-write"},
        {{"-b", "127.0.0.1"}, "127.0.0.1 read-write"},
        {{"--bind", "::1"}, "::1 read-write"},
        {{"-b", "localhost", "--bind", "fe80::1%lo"}, "fe80::1%lo read-write"}, // the last one wins
        {{"-b", "-p"}, "-p read-write"},                                        // taken whatever it looks like
        {{"--read-only"}, "::0 read-only"},
        {{"--read-only", "--read-only", "-b", "::"}, ":: read-only"},
        {{"-b"}, "error: Missing or incorrect argument for \"-b\""},
        {{"--read-only", "--bind"}, "error: Missing or incorrect argument for \"--bind\""},
        {{"--read-only", "true"}, "error: Unknow argument: true"}, // takes no value
        {{"--read_only"}, "error: Unknow argument: --read_only"},
        {{"--bind=::1"}, "error: Unknow argument: --bind=::1"},
        {{"-B", "::1"}, "error: Unknow argument: -B"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome(c.args, fields), c.expected) << joined(c.args);
}

TEST_F(CommandLineTest, LevelThreeShowsTheFinalConfiguration) {
    ::testing::internal::CaptureStderr();
    // The level is raised in the middle of the list, with "-n" still to come. Finding both the
    // port and the worker count in the output shows that the line is written after the last
    // option.
    auto r = parse_command_line({"-p", "81", "--log-level", "3", "-n", "2"});
    const std::string out = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error();
    // Compares the whole captured text, so any extra log line would fail the test too.
    EXPECT_EQ(out, "INFO: " + render(*r) + "\n");
    EXPECT_NE(out.find("    port: 81,\n"), std::string::npos) << out;
    EXPECT_NE(out.find("        n_workers: 2,\n"), std::string::npos) << out;

    // Undoes the level 3 set by the first half; otherwise the second call would print its
    // configuration as well.
    log::set_level(log::kError);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(parse_command_line({"-p", "81"}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(CommandLineTest, HelpExitsAtOnceUnlessAnEarlierArgumentFailed) {
    // stdout is sent to stderr in the child so that the death test sees it.
    for (const Args& args : {Args{"-h"}, Args{"--help"}, Args{"-p", "80", "-h", "-p", "x"}, Args{"-h", "\xff"},
                             Args{"--help", "--workers"}}) {
        // std::exit would end the test program, so the call runs in a child process. The pattern
        // is anchored at both ends, so the child may print the help text and nothing else. The
        // argument lists with "\xff", "--workers" or a bad port after the help option show that
        // later arguments are not examined.
        EXPECT_EXIT(
            {
                ::dup2(STDERR_FILENO, STDOUT_FILENO);
                (void)parse_command_line(args);
            },
            ::testing::ExitedWithCode(0), "^" + ere_literal(kUsage) + "$")
            << joined(args);
    }
    // These two fail before the help option is reached and return normally, so they need no child
    // process.
    EXPECT_EQ(outcome({"-p", "x", "-h"}, port), "error: Missing or incorrect argument for \"-p\"");
    EXPECT_EQ(outcome({"--workers", "--help"}, port), "error: Unknow argument: --workers");
}

// Reads just the kUsage constant and needs no fixture.
TEST(UsageTest, FifteenLinesEachEnded) {
    std::size_t lines = 0;
    // Counts line ends and not lines, so a last line without its "\n" would bring the total to
    // fourteen.
    for (char c : kUsage)
        lines += c == '\n' ? 1 : 0;
    EXPECT_EQ(lines, 15u);
    EXPECT_TRUE(kUsage.ends_with("  brenvale --log /var/log/brenvale.log\n"));
    EXPECT_TRUE(kUsage.starts_with("USAGE: brenvale [-p <port>] [-n <n-workers>] [-d <working-dir>]\n"));
}

TEST_F(CommandLineTest, DirectoryChangesAtOnceWithoutTildeExpansion) {
    // Creates a directory literally named "~". HOME is pointed at a different existing directory
    // below, so an expansion of "~" would succeed but end in the wrong place, and the check of the
    // working directory would catch it.
    fs::create_directories(dir_ / "~" / "x");
    fs::create_directories(dir_ / "home");
    // An existing plain file, for the row that expects "Not a directory".
    write("file", "");
    put_env("HOME", (dir_ / "home").string());
    struct Case {
        Args args;
        std::string expected;
        // Where the process should stand afterwards, for failing rows too.
        fs::path cwd;
    };
    // A refused change leaves the process in dir_. In the last row "-d" has already been applied
    // when "-p" fails, so the process stays in "~" despite the error.
    const Case cases[] = {
        {{"-d", "~"}, "80", dir_ / "~"},
        {{"--dir", "~/x"}, "80", dir_ / "~" / "x"},
        {{"-d", "~", "-d", "x"}, "80", dir_ / "~" / "x"}, // relative to the previous change
        {{"-d", "missing"}, "error: No such file or directory", dir_},
        {{"-d", "file"}, "error: Not a directory", dir_},
        {{"-d"}, "error: Missing or incorrect argument for \"-d\"", dir_},
        {{"-d", "~", "-p", "x"}, "error: Missing or incorrect argument for \"-p\"", dir_ / "~"},
    };
    for (const Case& c : cases) {
        // Earlier rows move the process, and the relative paths here hold just from dir_, so each
        // case starts there again. ASSERT stops the test if that fails, since the later rows would
        // mean nothing.
        ASSERT_TRUE(os::change_working_directory(dir_.string()));
        EXPECT_EQ(outcome(c.args, port), c.expected) << joined(c.args);
        EXPECT_EQ(fs::current_path(), c.cwd) << joined(c.args);
        // Checks the program's own answer as well as the one from std::filesystem, so the two have
        // to agree after a change.
        EXPECT_EQ(*os::working_directory().value(), c.cwd.string()) << joined(c.args);
    }
}

TEST_F(CommandLineTest, ArgumentsThatAreNotTextAreRefused) {
    struct Case {
        Args args;
        std::string expected;
    };
    // Positions count from 1 and include option values. "\xc0\xaf" is an overlong form of "/" and
    // "\xed\xa0\x80" encodes a surrogate; UTF-8 forbids both. The "x" row reports the unknown
    // option because it comes before the bad bytes. In the last row the path names no existing
    // file and is skipped unread in the option pass, so the port still gets set.
    const Case cases[] = {
        {{"-p", "80", "\xff"}, "error: Argument 3 is not valid UTF-8"},
        {{"-l", "a\xc0\xaf"}, "error: Argument 2 is not valid UTF-8"},
        {{"-d", "\xed\xa0\x80"}, "error: Argument 2 is not valid UTF-8"},
        {{"x", "\xff"}, "error: Unknow argument: x"},
        {{"--config-file", "\xff", "-p", "81"}, "81"}, // only a path, never text
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome(c.args, port), c.expected) << joined(c.args);
}

TEST_F(CommandLineTest, ConfigFileChoiceAndPrecedence) {
    // Sets the port and the worker count but not the keep-alive requests. A row showing n3 has
    // therefore loaded this default file, and a row showing n16 has not.
    write("xdg/brenvale/config.json", R"({"port": 81, "pool_config": {"n_workers": 3}})");
    const std::string other = write("other.json", R"({"port": 82, "keep_alive_requests": 5})");
    const std::string third = write("third.json", R"({"port": 83})");
    // Valid JSON but not an object, so loading it fails.
    const std::string array = write("array.json", "[]");
    auto fields = [](const ServerConfig& c) {
        return "p" + std::to_string(c.port) + " n" + std::to_string(c.pool_conf.n_workers) + " r" +
               std::to_string(c.keep_alive_requests);
    };
    struct Case {
        Args args;
        std::string expected;
    };
    // Choosing another file replaces the default one and does not add to it: with other.json the
    // workers are back at 16. A missing path keeps the previous choice, and an option at the end
    // without a path is ignored. The last row returns the file's error and does not exit with the
    // help text, because the file is loaded before "-h" is reached.
    const Case cases[] = {
        {{}, "p81 n3 r10000"},
        {{"-p", "8081"}, "p8081 n3 r10000"},
        {{"--config-file", other}, "p82 n16 r5"},
        {{"--config-file", other, "-p", "8081"}, "p8081 n16 r5"},
        {{"--config-file", other, "--config-file", third}, "p83 n16 r10000"},
        {{"--config-file", other, "--config-file", "missing.json"}, "p82 n16 r5"},
        {{"--config-file", "missing.json"}, "p81 n3 r10000"},
        {{"-p", "90", "--config-file"}, "p90 n3 r10000"},
        {{"--config-file", "--config-file", other}, "error: Unknow argument: " + other}, // "--config-file" is the path
        {{"--conf", other}, "p82 n16 r5"},
        {{"--conf", other, "-p", "8081"}, "p8081 n16 r5"},
        {{"--config-file", other, "--conf", third}, "p83 n16 r10000"},
        {{"--conf", third, "--config-file", other}, "p82 n16 r5"},
        {{"--conf", "missing.json"}, "p81 n3 r10000"},
        {{"-p", "90", "--conf"}, "p90 n3 r10000"},
        {{"--config-file", array}, "error: Expected json object"},
        {{"--conf", array}, "error: Expected json object"},
        {{"--config-file", array, "-h"}, "error: Expected json object"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome(c.args, fields), c.expected) << joined(c.args);
}

TEST_F(CommandLineTest, MissingConfigPathWarnsFromLevelTwo) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(outcome({"--config-file", "missing.json", "--log-level", "2"}, port), "80");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), ""); // the scan runs before the option pass

    // Set directly, because a "--log-level" argument would come too late for the search for
    // configuration files.
    log::set_level(log::kWarning);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(outcome({"--config-file", "missing.json", "--config-file", "\xff"}, port), "80");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "WARNING: Config path: missing.json doesn't exist\n"
                                                        "WARNING: Config path: [??] doesn't exist\n");

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(outcome({"--conf", "gone.json"}, port), "80");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "WARNING: Config path: gone.json doesn't exist\n");
}

TEST_F(CommandLineTest, AllowHostRepeatsAndReplacesTheFilesNames) {
    // Ends each name with ";", so that an empty name in the list would still be visible.
    auto hosts = [](const ServerConfig& c) {
        std::string out = "[";
        for (const std::string& h : c.allowed_hosts)
            out += h + ";";
        return out + "]";
    };
    const std::string with_hosts = write("hosts.json", R"({"allowed_hosts": ["from.file", "other.file"]})");
    struct Case {
        Args args;
        std::string expected;
    };
    // Names keep their order and letter case. The first "--allow-host" clears what the file gave
    // and the second adds to it, even with another option in between. The row with both the file
    // and the option therefore lists cli.example alone.
    const Case cases[] = {
        {{}, "[]"},
        {{"--allow-host", "files.example"}, "[files.example;]"},
        {{"--allow-host", "a.example", "-p", "81", "--allow-host", "B.example"}, "[a.example;B.example;]"},
        {{"--allow-host", "-p"}, "[-p;]"}, // taken whatever it looks like
        {{"--config-file", with_hosts}, "[from.file;other.file;]"},
        {{"--config-file", with_hosts, "--allow-host", "cli.example"}, "[cli.example;]"},
        {{"--allow-host"}, "error: Missing or incorrect argument for \"--allow-host\""},
        {{"--allow-host", ""}, "error: Missing or incorrect argument for \"--allow-host\""},
        {{"--allow-hosts", "a"}, "error: Unknow argument: --allow-hosts"},
        {{"--allow-host=a"}, "error: Unknow argument: --allow-host=a"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome(c.args, hosts), c.expected) << joined(c.args);
}

TEST_F(CommandLineTest, FileRootDirIsEnteredBeforeTheDirectoryOption) {
    // "inner" exists under "www" and not in the starting directory, so "-d inner" can succeed only
    // after the file's root_dir has been entered.
    fs::create_directories(dir_ / "www" / "inner");
    write("xdg/brenvale/config.json", R"({"root_dir": "www"})");
    // The port shows that parsing succeeded; after a failure the directory check below would say
    // nothing useful.
    ASSERT_EQ(outcome({"-d", "inner"}, port), "80");
    EXPECT_EQ(fs::current_path(), dir_ / "www" / "inner");
}

} // namespace
} // namespace brenvale::app
