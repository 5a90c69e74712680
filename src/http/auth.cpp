/*
 * Turns an Authorization header value into a user name and a password. Each step feeds the next:
 * token split, Base64, UTF-8 check, colon split, percent-decoding. The first that fails ends the
 * call with its error text.
 */
#include "http/auth.hpp"

#include "base64/base64.hpp"
#include "text/utf8.hpp"
#include "text/whitespace.hpp"
#include "url/url.hpp"

namespace brenvale::http {

std::expected<Credentials, std::string> parse_basic_auth(std::string_view value) {
    std::string_view tokens[2];
    if (text::split_whitespace(value, tokens) < 2)
        return std::unexpected("Malfromatted Authentication header");
    if (tokens[0] != "Basic")
        return std::unexpected("Unknown authentication method " + std::string(tokens[0]));
    auto decoded = base64::base64_decode(tokens[1]);
    if (!decoded)
        return std::unexpected(std::move(decoded.error()));
    if (auto valid = text::validate_utf8(*decoded); !valid)
        return std::unexpected(std::move(valid.error()));
    std::string_view text = *decoded;
    // The colon is looked for before percent-decoding, so a "%3A" in the user name stays part of
    // the name.
    std::size_t colon = text.find(':');
    std::string_view user = text.substr(0, colon);
    std::string_view password = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
    auto u = url::url_decode(user);
    if (!u)
        return std::unexpected(std::move(u.error()));
    auto p = url::url_decode(password);
    if (!p)
        return std::unexpected(std::move(p.error()));
    return Credentials{std::move(*u).take(), std::move(*p).take()};
}

} // namespace brenvale::http
