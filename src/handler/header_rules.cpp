/*
 * Decides which headers a rule may set, and puts the headers of matching rules on a request. The
 * check takes a name and value as text and touches no rule, while applying trusts the rules it
 * gets and repeats no check.
 */
#include "handler/header_rules.hpp"

#include "regex/matcher.hpp"
#include "text/ascii.hpp"

namespace brenvale::handler {
namespace {

// RFC 9110 5.6.2: tchar.
bool is_tchar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

} // namespace

std::expected<void, std::string> check_rule_header(std::string_view name, std::string_view value) {
    if (name.empty())
        return std::unexpected(std::string("Invalid header name"));
    for (char c : name)
        if (!is_tchar(c))
            return std::unexpected(std::string("Invalid header name"));
    for (char c : value) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fall below 0x20,
        // so bytes are compared unsigned.
        auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7F)
            return std::unexpected(std::string("Invalid header value"));
    }
    for (std::string_view framing : {"Content-Length", "Content-Range", "Transfer-Encoding", "Connection"})
        if (text::equals_ignoring_ascii_case(name, framing))
            return std::unexpected(std::string("Header is set by the server"));
    return {};
}

void apply_header_rules(const HeaderRules& rules, http::Request& request) {
    for (const HeaderRule& rule : rules) {
        // A match does not end the loop: later rules must still run to override earlier ones.
        if (!regex::has_match(rule.pattern, request.path))
            continue;
        for (const auto& [name, value] : rule.set)
            request.set_header(name, value);
    }
}

} // namespace brenvale::handler
