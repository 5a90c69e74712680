/*
 * Builds a ServerConfig from the arguments in two passes. The first looks just for the
 * configuration file options and settles which path to load, so that the file's values are in
 * place before the second pass writes the other options over them. The number parsers return
 * nullopt for malformed or excessive text, and the option pass turns that into an error naming the
 * option as it was typed. The first error ends the reading, but a directory change or log level
 * already applied belongs to the process and is not undone.
 */
#include "app/cli.hpp"

#include "log/logger.hpp"
#include "os/error.hpp"
#include "os/path.hpp"
#include "os/working_directory.hpp"
#include "app/config_file.hpp"
#include "text/decimal.hpp"
#include "text/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <system_error>

namespace brenvale::app {
namespace {

// A plain range test does not depend on the locale and is defined for negative char values, unlike
// std::isdigit.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Optional "+", then one or more ASCII digits, the value at most `max`
// (leading zeros allowed).
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    // Removes a single sign. "++1" leaves "+1", whose '+' then fails the digit test, and a lone
    // "+" leaves nothing and is refused as empty.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!is_digit(c))
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so the value cannot overflow even when max is 2^64 - 1. With
        // max 65535 and value 6553, digit 5 gives a bound of 6553 and passes, while digit 6 gives
        // 6552 and is refused. max must be at least 9, or max - digit could wrap around. Leading
        // zeros keep the value at 0, so their number does not matter.
        if (value > (max - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Returns the index just past the run of digits starting at i, or i itself when there is none,
// which is how the caller detects an empty run.
std::size_t skip_digits(std::string_view text, std::size_t i) {
    while (i < text.size() && is_digit(text[i]))
        ++i;
    return i;
}

// A decimal floating-point number: [+-] (D+ [. D*] | . D+) [(e|E) [+-] D+],
// read as the nearest float. Anything else (inf, nan, hexadecimal, blanks)
// is refused. Values beyond the float range become infinity, those below
// its smallest subnormal become zero.
std::optional<float> parse_decimal_float(std::string_view text) {
    std::size_t i = 0;
    // Kept for the out-of-range case, where the result is built by hand and has to get its sign
    // back.
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    const std::size_t mantissa_start = i;
    const std::size_t int_end = skip_digits(text, i);
    // Both ends start at int_end, so without a '.' the fraction is an empty range.
    std::size_t frac_start = int_end;
    std::size_t frac_end = int_end;
    if (int_end < text.size() && text[int_end] == '.') {
        frac_start = int_end + 1;
        frac_end = skip_digits(text, frac_start);
    }
    // Digits may be missing on one side of the point but not on both: "5." and ".5" pass, "." and
    // "e5" do not.
    if (int_end == mantissa_start && frac_end == frac_start)
        return std::nullopt;
    i = frac_end;
    std::int64_t exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        const bool negative_exponent = i < text.size() && text[i] == '-';
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        const std::size_t exp_end = skip_digits(text, i);
        if (exp_end == i)
            return std::nullopt;
        // Saturated: only its sign and rough size matter past this bound.
        for (; i < exp_end; ++i)
            exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000'000'000);
        if (negative_exponent)
            exponent = -exponent;
    }
    // The whole text must be used up, so "1 " and "0x10" stop here. Past this point the text holds
    // at least one digit, which makes the call to text.front() below valid.
    if (i != text.size())
        return std::nullopt;

    // std::from_chars takes "-" but not "+".
    const char* first = text.data() + (text.front() == '+' ? 1 : 0);
    const char* last = text.data() + text.size();
    float value = 0;
    const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
    if (ec == std::errc{} && ptr == last)
        return value;
    // On out-of-range, std::from_chars leaves the value unchanged, so it does not tell too large
    // from too small. The digits are examined below to decide.
    if (ec != std::errc::result_out_of_range)
        return std::nullopt;

    // Out of range: overflow when the leading significant digit stands at
    // 10^0 or above, underflow otherwise.
    std::int64_t magnitude = 0;
    // Stays false for a mantissa of zeros, which then gives 0 whatever the exponent.
    bool found = false;
    for (std::size_t k = mantissa_start; k < int_end; ++k) {
        if (text[k] != '0') {
            // The power of ten of the leading digit: 2 for "123", 0 for "1". The cap keeps the
            // later sum with the exponent well inside 64 bits.
            magnitude = static_cast<std::int64_t>(std::min<std::size_t>(int_end - k - 1, 1'000'000'000'000));
            found = true;
            break;
        }
    }
    for (std::size_t k = frac_start; !found && k < frac_end; ++k) {
        if (text[k] != '0') {
            // Negative powers for a number below one: in ".001" the 1 is the third fraction digit,
            // giving -3.
            magnitude = -static_cast<std::int64_t>(std::min<std::size_t>(k - frac_start + 1, 1'000'000'000'000));
            found = true;
        }
    }
    // "1e39" gives 0 + 39 and becomes infinity; "1e-50" gives 0 - 50 and becomes zero.
    float result = found && magnitude + exponent >= 0 ? std::numeric_limits<float>::infinity() : 0.0f;
    return negative ? -result : result;
}

// Follows symbolic links, so a dangling link counts as missing, while a directory counts as
// existing. A failure of stat for another reason, such as a denied search permission, also gives
// false.
bool path_exists(const std::string& path) {
    struct stat st {};
    auto name = os::c_path(path);
    return name && ::stat(*name, &st) == 0;
}

std::string missing_or_incorrect(const std::string& option) {
    return "Missing or incorrect argument for \"" + option + '"';
}

std::string not_utf8(std::size_t index) {
    return "Argument " + text::decimal(index + 1) + " is not valid UTF-8";
}

// "--conf" is the spelling the usage text gives.
bool names_config_file(std::string_view option) {
    return option == "--config-file" || option == "--conf";
}

} // namespace

std::expected<ServerConfig, std::string> parse_command_line(const std::vector<std::string>& args) {
    ServerConfig config;

    // The last "--config-file" path that exists wins over the default.
    std::optional<std::string> chosen = default_config_path();
    // Stops one short of the end, so an option standing last, without a path, is ignored.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (!names_config_file(args[i]))
            continue;
        // Steps over the path as well, so a path that happens to be spelled "--config-file" is not
        // read as another option.
        const std::string& path = args[++i];
        if (path_exists(path))
            chosen = path;
        else
            log::log(log::kWarning, "WARNING: Config path: " +
                                        (text::is_valid_utf8(path) ? path : std::string("[??]")) + " doesn't exist\n");
    }
    // Loading comes before the option pass, so a relative path is resolved before any "-d" moves
    // the process.
    if (chosen) {
        if (auto loaded = load_config_file(config, *chosen); !loaded)
            return std::unexpected(std::move(loaded.error()));
    }

    bool hosts_from_command_line = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        if (!text::is_valid_utf8(option))
            return std::unexpected(not_utf8(i));

        // Consumes the next argument as the option's value.
        auto value = [&]() -> std::expected<const std::string*, std::string> {
            if (i + 1 >= args.size())
                return std::unexpected(missing_or_incorrect(option));
            // The option reference was bound before this step, so later errors still name the
            // option and not its value. The pointer returned below points into args.
            ++i;
            if (!text::is_valid_utf8(args[i]))
                return std::unexpected(not_utf8(i));
            return &args[i];
        };
        auto u16_value = [&]() -> std::expected<std::uint16_t, std::string> {
            auto v = value();
            if (!v)
                return std::unexpected(std::move(v.error()));
            // The bound makes the narrowing cast below lossless.
            const std::optional<std::uint64_t> n = parse_unsigned(**v, std::numeric_limits<std::uint16_t>::max());
            if (!n)
                return std::unexpected(missing_or_incorrect(option));
            return static_cast<std::uint16_t>(*n);
        };

        if (option == "-p" || option == "--port") {
            auto n = u16_value();
            if (!n)
                return std::unexpected(std::move(n.error()));
            config.port = *n;
        } else if (option == "-b" || option == "--bind") {
            // Resolved and bound at start-up, where a bad address fails.
            auto v = value();
            if (!v)
                return std::unexpected(std::move(v.error()));
            config.bind = **v;
        } else if (option == "-n" || option == "-n-workers" || option == "--n-workers") {
            auto n = u16_value();
            if (!n)
                return std::unexpected(std::move(n.error()));
            config.pool_conf.n_workers = *n;
        } else if (option == "-r" || option == "--keep-alive-requests") {
            auto n = u16_value();
            if (!n)
                return std::unexpected(std::move(n.error()));
            config.keep_alive_requests = *n;
        } else if (option == "-k" || option == "--keep-alive" || option == "--shutdown-timeout") {
            auto v = value();
            if (!v)
                return std::unexpected(std::move(v.error()));
            const std::optional<float> seconds = parse_decimal_float(**v);
            std::optional<Duration> d;
            // Refuses the infinity that an overflowing number becomes, while "-0" passes because
            // it is not less than zero. An empty d, whether from a malformed text or a refused
            // value, ends in the same error below.
            if (seconds && std::isfinite(*seconds) && !(*seconds < 0))
                d = Duration::from_seconds(static_cast<double>(*seconds));
            if (!d)
                return std::unexpected(missing_or_incorrect(option));
            (option == "--shutdown-timeout" ? config.shutdown_timeout : config.keep_alive_timeout) = *d;
        } else if (option == "-d" || option == "--dir") {
            auto v = value();
            if (!v)
                return std::unexpected(std::move(v.error()));
            // Takes effect at once, so a following relative "-d" starts from this directory.
            if (auto changed = os::change_working_directory(**v); !changed)
                return std::unexpected(os::os_error_text(changed.error()));
        } else if (option == "-l" || option == "--log") {
            auto v = value();
            if (!v)
                return std::unexpected(std::move(v.error()));
            config.log_file = **v;
        } else if (option == "--max-upload-size") {
            auto v = value();
            if (!v)
                return std::unexpected(std::move(v.error()));
            const std::optional<std::uint64_t> n = parse_unsigned(**v, std::numeric_limits<std::uint64_t>::max());
            if (!n)
                return std::unexpected(missing_or_incorrect(option));
            config.max_upload_size = *n;
        } else if (option == "--allow-host") {
            auto v = value();
            if (!v)
                return std::unexpected(std::move(v.error()));
            if ((*v)->empty())
                return std::unexpected(missing_or_incorrect(option));
            // The command line's names replace the file's, as every option
            // overrides the file; repeated options add up.
            if (!hosts_from_command_line) {
                config.allowed_hosts.clear();
                hosts_from_command_line = true;
            }
            config.allowed_hosts.push_back(**v);
        } else if (option == "--read-only") {
            config.read_only = true;
        } else if (option == "--log-level") {
            auto v = value();
            if (!v)
                return std::unexpected(std::move(v.error()));
            const std::optional<std::uint64_t> n = parse_unsigned(**v, std::numeric_limits<std::uint8_t>::max());
            if (!n)
                return std::unexpected(missing_or_incorrect(option));
            // Two different errors are possible: 300 does not fit the parser's bound and counts as
            // an incorrect argument, while 4 parses and is refused here as an invalid level.
            auto level = log::validate_level(*n);
            if (!level)
                return std::unexpected(std::move(level.error()));
            log::set_level(*level);
        } else if (option == "-h" || option == "--help") {
            log::print_stdout(kUsage);
            // std::exit does not return, so the remaining arguments are not examined.
            std::exit(0);
        } else if (names_config_file(option)) {
            // Applied before this pass; only its path is skipped here.
            if (i + 1 < args.size())
                ++i;
        } else {
            return std::unexpected("Unknow argument: " + option);
        }
    }

    // Logged after the pass, so a "--log-level" on the same command line already decides whether
    // this line appears.
    log::log(log::kInfo, "INFO: " + render(config) + "\n");
    return config;
}

} // namespace brenvale::app
