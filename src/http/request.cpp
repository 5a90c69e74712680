#include "http/request.hpp"

#include "http/detail/whitespace.hpp"
#include "os/error.hpp"
#include "os/working_directory.hpp"
#include "url/url.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <memory>
#include <vector>

namespace brenvale::http {
namespace {

constexpr std::array<std::string_view, kMethodCount> kMethodTexts = {
    "GET", "POST", "PUT", "DELETE", "HEAD", "PATCH", "CONNECT", "OPTIONS", "TRACE",
};

bool iequals_ascii(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i])
            return false;
    }
    return true;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Decimal: digits with at most one dot (at least one digit), then an optional
// exponent with an optional sign and one or more digits.
bool is_decimal_form(std::string_view s) {
    std::size_t i = 0;
    std::size_t digits = 0;
    bool dot = false;
    for (; i < s.size(); ++i) {
        if (is_digit(s[i]))
            ++digits;
        else if (s[i] == '.' && !dot)
            dot = true;
        else
            break;
    }
    if (digits == 0)
        return false;
    if (i == s.size())
        return true;
    if (s[i] != 'e' && s[i] != 'E')
        return false;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        ++i;
    if (i == s.size())
        return false;
    for (; i < s.size(); ++i)
        if (!is_digit(s[i]))
            return false;
    return true;
}

// Removes every "HTTP/" in one left-to-right pass, as a text replacement does.
std::string strip_http_prefixes(std::string_view token) {
    std::string out;
    out.reserve(token.size());
    constexpr std::string_view kPrefix = "HTTP/";
    std::size_t pos = 0;
    for (;;) {
        std::size_t hit = token.find(kPrefix, pos);
        if (hit == std::string_view::npos) {
            out.append(token.substr(pos));
            return out;
        }
        out.append(token.substr(pos, hit - pos));
        pos = hit + kPrefix.size();
    }
}

// Decodes `in` into `out` (replacing its content) without allocating when the
// input needs no decoding and `out` has room.
std::expected<void, std::string> decode_to(std::string& out, std::string_view in) {
    auto decoded = url::url_decode(in);
    if (!decoded)
        return std::unexpected(std::move(decoded.error()));
    out.assign(decoded->view());
    return {};
}

} // namespace

std::string_view method_text(Method method) {
    return kMethodTexts[static_cast<std::size_t>(method)];
}

std::expected<Method, std::string> method_from_text(std::string_view token) {
    for (std::size_t i = 0; i < kMethodTexts.size(); ++i)
        if (kMethodTexts[i] == token)
            return static_cast<Method>(i);
    std::string error = "Couldn't parse request method \"";
    error.append(token);
    error += '"';
    return std::unexpected(std::move(error));
}

std::expected<float, std::string> parse_version(std::string_view token) {
    // The two versions clients send, without the general conversion.
    if (token == "HTTP/1.1")
        return 1.1f;
    if (token == "HTTP/1.0")
        return 1.0f;
    const std::string error = "Could not parse HTTP Version";
    std::string text;
    std::string_view rest = token;
    if (token.find("HTTP/") != std::string_view::npos) {
        text = strip_http_prefixes(token);
        rest = text;
    }
    bool negative = false;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
        negative = rest[0] == '-';
        rest.remove_prefix(1);
    }
    if (iequals_ascii(rest, "inf") || iequals_ascii(rest, "infinity"))
        return negative ? -HUGE_VALF : HUGE_VALF;
    if (iequals_ascii(rest, "nan"))
        return negative ? -std::nanf("") : std::nanf("");
    if (!is_decimal_form(rest))
        return std::unexpected(error);
    float value = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // from_chars refuses magnitudes outside the float range; the nearest
        // float of a huge number is infinity and of a tiny one zero.
        bool tiny = false;
        double d = 0;
        auto r = std::from_chars(rest.data(), rest.data() + rest.size(), d);
        if (r.ec == std::errc())
            tiny = std::fabs(d) < 1.0;
        else {
            // Beyond double as well: the exponent's sign decides.
            std::size_t e = rest.find_first_of("eE");
            tiny = e != std::string_view::npos && e + 1 < rest.size() && rest[e + 1] == '-';
        }
        value = tiny ? 0.0f : HUGE_VALF;
    } else if (ec != std::errc() || ptr != rest.data() + rest.size()) {
        return std::unexpected(error);
    }
    return negative ? -value : value;
}

std::string format_version(float version) {
    if (std::isnan(version))
        return "NaN";
    if (std::isinf(version))
        return version < 0 ? "-inf" : "inf";
    if (version == 1.1f)
        return "1.1";
    if (version == 1.0f)
        return "1.0";
    // The shortest round-trip digits, written out in plain decimal notation.
    char buffer[64];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, version, std::chars_format::scientific).ptr;
    std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
    std::string out;
    if (sci[0] == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.')
            digits += c;
    int exponent = 0;
    std::string_view exp_text = sci.substr(e + 1);
    if (exp_text[0] == '+')
        exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    // digits d1 d2 ... stand for d1.d2... x 10^exponent.
    int point = exponent + 1; // digits before the decimal point
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits;
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
        out += ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

std::expected<Request, std::string> Request::parse(BufferedStream stream) {
    return parse_into(Request(std::move(stream)));
}

std::expected<Request, std::string> Request::parse_next(Request&& previous) {
    Request next(std::move(previous));
    next.path.clear();
    next.params.clear();
    next.headers.clear();
    next.response_headers.clear();
    next.status = 200;
    next.version = 1.1f;
    next.method = Method::Get;
    next.close_connection = false;
    return parse_into(std::move(next));
}

std::expected<Request, std::string> Request::parse_into(Request r) {
    thread_local std::uint64_t exchanges = 0;
    r.exchange_id = ++exchanges;
    std::string& line = r.line_;
    line.clear();
    auto read = r.stream.read_line(line, kMaxLineBytes);
    if (!read) {
        if (read.error().kind == IoError::Kind::LineTooLong)
            return std::unexpected("request line longer than 8192 bytes");
        return std::unexpected(read.error().message());
    }
    std::size_t head_bytes = *read;

    std::string_view tokens[3];
    detail::split_whitespace(line, tokens);

    auto method = method_from_text(tokens[0]);
    if (!method)
        return std::unexpected(std::move(method.error()));
    r.method = *method;

    std::string_view target = tokens[1];
    std::string_view path_part = target;
    if (std::size_t q = target.find('?'); q != std::string_view::npos) {
        path_part = target.substr(0, q);
        std::string_view query = target.substr(q + 1);
        std::string name;
        std::string value;
        for (;;) {
            std::size_t amp = query.find('&');
            std::string_view piece = query.substr(0, amp);
            std::size_t eq = piece.find('=');
            std::string_view raw_name = piece.substr(0, eq);
            std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
            if (auto d = decode_to(name, raw_name); !d)
                return std::unexpected(std::move(d.error()));
            if (auto d = decode_to(value, raw_value); !d)
                return std::unexpected(std::move(d.error()));
            r.params.insert_or_assign(name, value);
            if (amp == std::string_view::npos)
                break;
            query.remove_prefix(amp + 1);
        }
    }
    if (auto d = decode_to(r.path, path_part); !d)
        return std::unexpected(std::move(d.error()));

    auto version = parse_version(tokens[2]);
    if (!version)
        return std::unexpected(std::move(version.error()));
    r.version = *version;

    for (std::size_t lines = 0;; ++lines) {
        line.clear();
        auto n = r.stream.read_line(line, kMaxLineBytes);
        if (!n) {
            if (n.error().kind == IoError::Kind::LineTooLong)
                return std::unexpected("header line longer than 8192 bytes");
            break; // an unreadable header line ends the headers
        }
        head_bytes += *n;
        if (head_bytes > kMaxHeadBytes)
            return std::unexpected("request head longer than 65536 bytes");
        std::string_view trimmed = detail::trim_whitespace(line);
        if (trimmed.empty())
            break;
        if (lines == kMaxHeaderLines)
            return std::unexpected("more than 100 header lines");
        std::size_t colon = trimmed.find(':');
        std::string_view name = trimmed.substr(0, colon);
        std::string_view value =
            colon == std::string_view::npos ? std::string_view() : detail::trim_whitespace(trimmed.substr(colon + 1));
        r.headers.insert_or_assign(name, value);
    }
    return r;
}

std::uint64_t Request::content_length() const {
    const std::string* value = headers.find("Content-Length");
    if (!value)
        return 0;
    std::string_view digits = *value;
    if (!digits.empty() && digits[0] == '+')
        digits.remove_prefix(1);
    if (digits.empty() || !is_digit(digits[0]))
        return 0;
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || ptr != digits.data() + digits.size())
        return 0;
    return n;
}

std::expected<void, std::string> Request::read_body(BodySink& sink, std::size_t chunk) {
    std::uint64_t left = content_length();
    if (left == 0)
        return {};
    if (chunk == 0)
        chunk = 1024;
    std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, left));
    std::unique_ptr<char[]> buffer(new char[size]);
    while (left > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
        if (auto r = stream.read_exact(std::span<char>(buffer.get(), n)); !r)
            return std::unexpected(r.error().message());
        if (auto w = sink.write_all(std::string_view(buffer.get(), n)); !w)
            return std::unexpected(std::move(w.error()));
        left -= n;
    }
    return {};
}

std::expected<std::string, std::string> map_under_root(std::string_view path) {
    auto root = os::working_directory();
    if (!root)
        return std::unexpected(os::os_error_text(root.error()));
    std::string_view rest = path;
    // Drop the leading "/" (or whatever single character stands first).
    if (!rest.empty()) {
        std::size_t first = 1;
        auto b = static_cast<unsigned char>(rest[0]);
        if (b >= 0xC0)
            first = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        rest.remove_prefix(std::min(first, rest.size()));
    }
    if (!rest.empty() && rest[0] == '/')
        return std::unexpected("Path leads outside the root directory");

    const std::string& base = **root;
    std::string out;
    out.reserve(base.size() + 1 + rest.size());
    out.append(base);
    const std::size_t base_len = out.size();
    // Lexical normalisation: empty and "." components vanish, ".." removes
    // the previous component and may never climb above the root. A trailing
    // "/" is kept, so "file/" still fails to open as a directory would.
    const bool trailing_slash = !rest.empty() && rest.back() == '/';
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (out.size() == base_len)
                return std::unexpected("Path leads outside the root directory");
            std::size_t cut = out.rfind('/');
            out.resize(cut < base_len ? base_len : cut);
            continue;
        }
        if (out.empty() || out.back() != '/')
            out += '/';
        out.append(part);
    }
    if (trailing_slash && out.size() > base_len)
        out += '/';
    return out;
}

} // namespace brenvale::http
