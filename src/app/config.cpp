/*
 * Converts durations between seconds held as a double, whole milliseconds and a nanosecond count
 * without overflow, and renders durations and configuration records as text. Each render function
 * builds one string, which the local helpers extend through a reference. A helper writes its value
 * with no indentation before it and no comma after it, because the caller has already written the
 * field name and adds the separator. Nested values take a level, in steps of four spaces, for
 * their inner lines and closing bracket.
 */
#include "app/config.hpp"

#include "text/decimal.hpp"

#include <cmath>
#include <limits>

namespace brenvale::app {
namespace {

// "{whole}.{fraction}" with the fraction of `frac_digits` digits and its
// trailing zeros trimmed (no point at all when the fraction is zero).
void append_trimmed(std::string& out, std::uint64_t whole, std::uint64_t fraction, int frac_digits) {
    text::append_decimal(out, whole);
    if (fraction == 0)
        return;
    // Filled from the right so that leading zeros survive: 50000000 with nine digits becomes
    // "050000000" and is trimmed to "05". The buffer limits frac_digits to 16; the callers pass 9,
    // 6 and 3.
    char digits[16];
    for (int i = frac_digits - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    // A nonzero fraction below 10^frac_digits keeps at least one digit, so the point is not left
    // hanging.
    int len = frac_digits;
    while (len > 0 && digits[len - 1] == '0')
        --len;
    out += '.';
    out.append(digits, static_cast<std::size_t>(len));
}

void indent(std::string& out, int level) {
    out.append(static_cast<std::size_t>(level) * 4, ' ');
}

// The level is that of the line the value starts on: at level 1 the number stands eight spaces in
// and the closing bracket four.
void render_optional_u16(std::string& out, const std::optional<std::uint16_t>& v, int level) {
    if (!v) {
        out += "None";
        return;
    }
    out += "Some(\n";
    indent(out, level + 1);
    text::append_decimal(out, *v);
    out += ",\n";
    indent(out, level);
    out += ')';
}

void render_pool(std::string& out, const PoolConfig& c, int level) {
    out += "PoolConfig {\n";
    indent(out, level + 1);
    out += "n_workers: ";
    text::append_decimal(out, c.n_workers);
    out += ",\n";
    indent(out, level + 1);
    out += "max_jobs: ";
    render_optional_u16(out, c.max_jobs, level + 1);
    out += ",\n";
    indent(out, level + 1);
    out += "incoming_buf_size: ";
    render_optional_u16(out, c.incoming_buf_size, level + 1);
    out += ",\n";
    indent(out, level);
    out += '}';
}

void render_text(std::string& out, const std::string& text) {
    out += '"';
    for (char c : text) {
        // Escaping these two keeps the closing quote unambiguous; other bytes are copied as they
        // are.
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
}

} // namespace

std::chrono::nanoseconds Duration::saturated_nanoseconds() const {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // The limit is one second below the quotient to leave room for nanos: 9223372035 seconds is
    // still computed, 9223372036 saturates.
    if (secs > static_cast<std::uint64_t>(kMax / 1'000'000'000) - 1)
        return std::chrono::nanoseconds(kMax);
    return std::chrono::nanoseconds(static_cast<std::int64_t>(secs) * 1'000'000'000 + nanos);
}

std::uint64_t Duration::whole_millis() const {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // The same one-second margin keeps the milliseconds taken from nanos from wrapping the sum.
    if (secs > kMax / 1000 - 1)
        return kMax;
    return secs * 1000 + nanos / 1'000'000;
}

std::optional<Duration> Duration::from_seconds(double seconds) {
    // 2^64 is exactly representable; anything at or above it has no u64 seconds.
    if (!(seconds >= 0) || !std::isfinite(seconds) || seconds >= 18446744073709551616.0)
        return std::nullopt;
    double whole = std::floor(seconds);
    auto secs = static_cast<std::uint64_t>(whole);
    // Rounding can reach a full second: 1.9999999999 leaves about 999999999.9, which rounds to
    // 1000000000 and is carried below, giving 2 s and 0 ns. Without the carry nanos would break
    // its limit.
    auto nanos = static_cast<std::uint64_t>(std::llround((seconds - whole) * 1e9));
    if (nanos >= 1'000'000'000) {
        if (secs == std::numeric_limits<std::uint64_t>::max())
            return std::nullopt;
        ++secs;
        nanos -= 1'000'000'000;
    }
    return Duration{secs, static_cast<std::uint32_t>(nanos)};
}

std::string render_duration(Duration d) {
    std::string out;
    if (d.secs > 0) {
        append_trimmed(out, d.secs, d.nanos, 9);
        out += 's';
    } else if (d.nanos >= 1'000'000) {
        // 2500000 ns splits into 2 and 500000, which six digits trim to "2.5ms".
        append_trimmed(out, d.nanos / 1'000'000, d.nanos % 1'000'000, 6);
        out += "ms";
    } else if (d.nanos >= 1'000) {
        append_trimmed(out, d.nanos / 1'000, d.nanos % 1'000, 3);
        // The micro sign as its two UTF-8 bytes; the escape ends before the s, which is no
        // hexadecimal digit.
        out += "\xc2\xb5s";
    } else {
        text::append_decimal(out, d.nanos);
        out += "ns";
    }
    return out;
}

std::string render(const PoolConfig& config) {
    std::string out;
    render_pool(out, config, 0);
    return out;
}

std::string render(const ServerConfig& c) {
    std::string out = "ServerConfig {\n    port: ";
    text::append_decimal(out, c.port);
    out += ",\n    bind: ";
    render_text(out, c.bind);
    out += ",\n    pool_conf: ";
    // Level 1 puts the nested fields eight spaces in and the closing brace under pool_conf.
    render_pool(out, c.pool_conf, 1);
    out += ",\n    keep_alive_timeout: ";
    out += render_duration(c.keep_alive_timeout);
    out += ",\n    keep_alive_requests: ";
    text::append_decimal(out, c.keep_alive_requests);
    out += ",\n    log_file: ";
    if (c.log_file) {
        out += "Some(\n        ";
        render_text(out, *c.log_file);
        out += ",\n    )";
    } else {
        out += "None";
    }
    out += ",\n    read_only: ";
    out += c.read_only ? "true" : "false";
    out += ",\n    shutdown_timeout: ";
    out += render_duration(c.shutdown_timeout);
    out += ",\n    allowed_hosts: [";
    for (std::size_t i = 0; i < c.allowed_hosts.size(); ++i) {
        if (i > 0)
            out += ", ";
        render_text(out, c.allowed_hosts[i]);
    }
    out += "],\n    max_upload_size: ";
    if (c.max_upload_size) {
        out += "Some(\n        ";
        text::append_decimal(out, *c.max_upload_size);
        out += ",\n    )";
    } else {
        out += "None";
    }
    out += ",\n}";
    return out;
}

} // namespace brenvale::app
