// HTTP Basic authentication (RFC 7617): reading the credentials out of an
// Authorization header value.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace brenvale::http {

struct Credentials {
    std::string user;
    std::string password;
};

// Parses "Basic <base64>" into a user name and a password, both
// percent-decoded. The value is split at white space; the first token must be
// exactly "Basic" and the second is the Base64 text. The decoded text is split
// at its first ":" (no ":" gives an empty password). Errors:
// "Malfromatted Authentication header" (fewer than two tokens),
// "Unknown authentication method {scheme}", the Base64 decoder's texts, the
// UTF-8 validation texts and the percent-decoding texts.
[[nodiscard]] std::expected<Credentials, std::string> parse_basic_auth(std::string_view value);

} // namespace brenvale::http
