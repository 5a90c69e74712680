// Response header rules: headers a site adds to its file answers by path,
// such as "Cache-Control: max-age=31536000, immutable" for hashed assets and
// "Cache-Control: no-cache" for HTML pages.
//
// A rule is a pattern of the server's own regular-expression language,
// searched anywhere in the request path as pattern routes are (unanchored,
// case-sensitive; "^" and "$" anchor), and the headers it sets. Rules apply
// in order, so a later rule's header replaces an earlier one's of the same
// name (in any letter case). They apply to answers with a file's content or
// its validators (200, 206, 304) for GET and HEAD, and to nothing else: not
// to index pages, error pages, uploads or the built-in routes.
//
// Rules are built once at start-up and then shared read-only by every worker.
#pragma once

#include "http/request.hpp"
#include "regex/regex.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvale::handler {

struct HeaderRule {
    regex::Regex pattern;
    // Names and values, set in this order.
    std::vector<std::pair<std::string, std::string>> set;
};

using HeaderRules = std::vector<HeaderRule>;

// Why a header a rule would set is refused, or nothing when it may be set:
// "Invalid header name" for a name that is not an RFC 9110 token (5.6.2),
// "Invalid header value" for a value with a control character other than tab
// (5.5), and "Header is set by the server" for the framing headers
// ("Content-Length", "Content-Range", "Transfer-Encoding", "Connection"), which
// a rule could only make wrong.
[[nodiscard]] std::expected<void, std::string> check_rule_header(std::string_view name, std::string_view value);

// True for the statuses of a file answer that rules apply to: 200, 206, 304.
[[nodiscard]] constexpr bool takes_header_rules(std::uint16_t status) {
    return status == 200 || status == 206 || status == 304;
}

// Sets the headers of every rule whose pattern matches request.path, rule by
// rule in order.
void apply_header_rules(const HeaderRules& rules, http::Request& request);

} // namespace brenvale::handler
