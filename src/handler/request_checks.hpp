// Checks that refuse a request before any handler sees it, for the route
// table's add_request_check.
//
// Cross-site writes: a web page of another origin can make the user's browser
// send a POST (a form, or fetch with mode "no-cors") or, through a script, a
// DELETE to a server on the user's machine or network, without any preflight.
// Browsers say where such a request comes from ("Sec-Fetch-Site", else
// "Origin"); cross_site_write_check refuses writes that they mark as coming
// from another origin. Clients that send neither header (curl, wget, scripts)
// are not affected.
//
// DNS rebinding: a name the attacker controls first points at the attacker's
// page, then at 127.0.0.1, so that the page can read from a server that only
// listens on this machine; the browser still sends the attacker's name as
// "Host". loopback_host_check answers only loopback names and literals, and
// names the operator allows, on a server whose every listener is a loopback
// address.
//
// Every check is a pure function of the request head: no system call, no
// allocation on the path a request that passes takes.
#pragma once

#include "handler/route_table.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvale::handler {

// The authority of a "Host" header or of an origin (RFC 9110 7.2, RFC 3986
// 3.2): a host name, an IPv4 literal or a bracketed IPv6 literal (`host` is
// then the text inside the brackets), and an optional port.
struct Authority {
    std::string_view host;
    std::optional<std::uint16_t> port;
};

// Parses "host", "host:port", "[v6]" or "[v6]:port". A host is not empty and
// holds only the characters of a registered name (letters, digits,
// "-._~!$&'()*+,;=" and "%"); an IPv6 literal holds hexadecimal digits, ":"
// and "."; a port is at most five digits up to 65535, and an empty one (a
// trailing ":") counts as none. nullopt for anything else.
[[nodiscard]] std::optional<Authority> parse_authority(std::string_view text);

// True when `origin` (an "Origin" value: scheme "://" authority, RFC 6454
// 6.1) names the same host and port as the request's `host` header value.
// Hosts compare in any letter case. A Host without a port stands for the
// origin scheme's default port (80 for http, 443 for https, as a proxy that
// ends TLS in front of this server passes it on), so "http://h" and
// "https://h" both match the Host "h", and "http://h" matches "h:80". False
// for an opaque origin ("null"), one with a path, or a malformed either.
[[nodiscard]] bool same_origin(std::string_view origin, std::string_view host);

// True for a POST or DELETE that a browser marks as cross-site: a
// "Sec-Fetch-Site" other than "same-origin" and "none"; without that header,
// an "Origin" that is not same_origin with the request's "Host" (or with no
// "Host" at all). False for every other request.
[[nodiscard]] bool is_cross_site_write(const http::Request& request);

// True for a loopback name or literal: "localhost" and any name under
// ".localhost" (RFC 6761 6.3, in any letter case, a trailing "." allowed),
// an IPv4 literal in 127.0.0.0/8, the IPv6 literal ::1 and IPv4-mapped
// addresses in 127.0.0.0/8.
[[nodiscard]] bool is_loopback_host(std::string_view host);

// Answers a cross-site write 403 (is_cross_site_write).
[[nodiscard]] RequestCheck cross_site_write_check();

// Answers 403 to a request whose "Host" is present, not empty, and names
// neither a loopback host (is_loopback_host) nor one of `allowed` (compared
// in any letter case, a trailing "." ignored, whatever the port). A Host that
// does not parse as an authority is refused too. A request without "Host" is
// served.
[[nodiscard]] RequestCheck loopback_host_check(std::vector<std::string> allowed);

} // namespace brenvale::handler
