// Test support for the matcher: a match as text, for failure messages.
#pragma once

#include "regex/matcher.hpp"

#include <optional>
#include <string>

namespace brenvale::regex::testing {

// "\"text\"@offset", or "none".
inline std::string show(const std::optional<Match>& match) {
    if (!match) {
        return "none";
    }
    std::string out = "\"";
    out += match->text;
    out += "\"@";
    out += std::to_string(match->offset);
    return out;
}

} // namespace brenvale::regex::testing
