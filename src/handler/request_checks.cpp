/*
 * Decides from the request head whether a request is answered 403. The two factories at the end
 * return closures that yield 0 to let a request pass, or log a line and yield 403. One closure
 * rests on is_cross_site_write, which compares Origin with Host through same_origin; the other
 * rests on is_loopback_host and a list of permitted names. Both routes split hosts with
 * parse_authority, whose result holds views into the text passed in, so that text must outlive the
 * result.
 */
#include "handler/request_checks.hpp"

#include "log/logger.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace brenvale::handler {
namespace {

// Changes A to Z alone and consults no locale, so bytes outside ASCII compare exactly.
char lower_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i]))
            return false;
    return true;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// RFC 3986 3.2.2: reg-name = *( unreserved / pct-encoded / sub-delims ); the
// "%" of an escape is taken as it stands, since the name is only compared.
bool is_reg_name_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c))
        return true;
    return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// Filters characters without checking the address grammar; is_loopback_host leaves that to
// inet_pton.
bool is_ipv6_literal_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// Drops one trailing "." (a fully qualified name means the same host).
std::string_view without_root_dot(std::string_view host) {
    // Only one dot goes, so "localhost.." becomes "localhost." and matches nothing; the size test
    // keeps a lone "." from becoming empty.
    if (host.size() > 1 && host.back() == '.')
        host.remove_suffix(1);
    return host;
}

// The header's value when present and not empty after the parser's trim.
const std::string* header(const http::Request& request, std::string_view name) {
    const std::string* value = request.headers.find(name);
    return value && !value->empty() ? value : nullptr;
}

void log_refusal(const http::Request& request, std::string_view why) {
    // Tested first so that no line is built when warnings are off.
    if (log::level() < log::kWarning)
        return;
    std::string line = "WARNING: ";
    line.append(http::method_text(request.method)).append(" ").append(request.path).append(": refused, ");
    line.append(why).append("\n");
    log::log(log::kWarning, line);
}

} // namespace

std::optional<Authority> parse_authority(std::string_view text) {
    Authority out;
    std::string_view rest;
    if (text.starts_with('[')) {
        std::size_t close = text.find(']');
        // A close of 1 is "[]", an empty literal.
        if (close == std::string_view::npos || close == 1)
            return std::nullopt;
        // For "[::1]:8080" close is 4, host is "::1" and rest is ":8080".
        out.host = text.substr(1, close - 1);
        for (char c : out.host)
            if (!is_ipv6_literal_char(c))
                return std::nullopt;
        rest = text.substr(close + 1);
        if (!rest.empty() && rest[0] != ':')
            return std::nullopt;
    } else {
        // The first colon splits, so an unbracketed "::1" has an empty host and is refused, and
        // "h:80:80" fails later on the colon among the port digits.
        std::size_t colon = text.find(':');
        out.host = text.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
        if (out.host.empty())
            return std::nullopt;
        for (char c : out.host)
            if (!is_reg_name_char(c))
                return std::nullopt;
    }
    if (rest.empty())
        return out;
    rest.remove_prefix(1); // the ":"
    if (rest.empty())
        return out; // RFC 3986 3.2.3: an empty port is as if none were given
    // Five digits reach at most 99999, so the sum below cannot overflow 32 bits before it is
    // compared with 65535. Leading zeros count towards the five: "00080" is 80.
    if (rest.size() > 5)
        return std::nullopt;
    std::uint32_t port = 0;
    for (char c : rest) {
        if (!is_digit(c))
            return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (port > 65535)
        return std::nullopt;
    out.port = static_cast<std::uint16_t>(port);
    return out;
}

bool same_origin(std::string_view origin, std::string_view host) {
    std::size_t sep = origin.find("://");
    if (sep == std::string_view::npos)
        return false; // "null" and anything else without a scheme and host
    std::string_view scheme = origin.substr(0, sep);
    std::optional<std::uint16_t> default_port;
    if (iequals_ascii(scheme, "http"))
        default_port = 80;
    else if (iequals_ascii(scheme, "https"))
        default_port = 443;
    auto from = parse_authority(origin.substr(sep + 3));
    auto to = parse_authority(host);
    if (!from || !to || !iequals_ascii(from->host, to->host))
        return false;
    std::optional<std::uint16_t> origin_port = from->port ? from->port : default_port;
    if (!origin_port)
        return false; // a scheme without a known default and no port
    if (!to->port)
        return origin_port == default_port;
    return *origin_port == *to->port;
}

bool is_cross_site_write(const http::Request& request) {
    if (request.method != http::Method::Post && request.method != http::Method::Delete)
        return false;
    // Fetch Metadata: the browser's own account of where the request comes
    // from; "none" is the user's own action (a typed address, a bookmark).
    if (const std::string* site = request.headers.find("Sec-Fetch-Site"))
        return *site != "same-origin" && *site != "none";
    // Reached only without Sec-Fetch-Site; even an empty value of that header has already decided.
    if (const std::string* origin = request.headers.find("Origin")) {
        const std::string* host = request.headers.find("Host");
        return host == nullptr || !same_origin(*origin, *host);
    }
    return false;
}

bool is_loopback_host(std::string_view host) {
    host = without_root_dot(host);
    constexpr std::string_view kLocalhost = "localhost";
    if (iequals_ascii(host, kLocalhost))
        return true;
    // The size test demands a character before the dot, which rules out ".localhost", and keeps
    // the index in range. In "notlocalhost" the character at that index is "t", not a dot.
    if (host.size() > kLocalhost.size() + 1 && host[host.size() - kLocalhost.size() - 1] == '.' &&
        iequals_ascii(host.substr(host.size() - kLocalhost.size()), kLocalhost))
        return true;
    char text[INET6_ADDRSTRLEN];
    // inet_pton needs a terminated string and host is a view, hence the copy. The buffer fits the
    // longest IPv6 text, so a longer host is no literal.
    if (host.size() >= sizeof text)
        return false;
    std::memcpy(text, host.data(), host.size());
    text[host.size()] = '\0';
    in_addr v4{};
    if (::inet_pton(AF_INET, text, &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text, &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6))
            return true;
        // A mapped address carries its IPv4 octets in bytes 12 to 15, so byte 12 is the first
        // octet.
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

RequestCheck cross_site_write_check() {
    return [](const http::Request& request) -> std::uint16_t {
        if (!is_cross_site_write(request))
            return 0;
        log_refusal(request, "a write from another site");
        return 403;
    };
}

RequestCheck loopback_host_check(std::vector<std::string> allowed) {
    // Normalized once here, so each request strips the dot from its own name alone.
    for (std::string& name : allowed)
        name = std::string(without_root_dot(name));
    return [allowed = std::move(allowed)](const http::Request& request) -> std::uint16_t {
        const std::string* host = header(request, "Host");
        if (host == nullptr)
            return 0;
        // A Host that does not parse skips the block and falls through to the refusal.
        if (auto authority = parse_authority(*host)) {
            if (is_loopback_host(authority->host))
                return 0;
            std::string_view name = without_root_dot(authority->host);
            for (const std::string& a : allowed)
                if (iequals_ascii(name, a))
                    return 0;
        }
        log_refusal(request, "Host \"" + *host + "\" is not a name of this machine (see --allow-host)");
        return 403;
    };
}

} // namespace brenvale::handler
