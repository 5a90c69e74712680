/*
 * Replaces four HTML-special characters with references and computes the resulting length without
 * building it. The two functions repeat the same character cases, so a change to one must be
 * matched in the other.
 */
#include "html/escape.hpp"

namespace brenvale::html {

void append_escaped(std::string& out, std::string_view text) {
    std::size_t done = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string_view reference;
        switch (text[i]) {
        case '&':
            reference = "&amp;";
            break;
        case '<':
            reference = "&lt;";
            break;
        case '>':
            reference = "&gt;";
            break;
        case '"':
            reference = "&quot;";
            break;
        default:
            // Continues the for loop, leaving the byte in the pending run that starts at done.
            continue;
        }
        // For a"b the quote is at i = 1: "a" is copied, then the reference, and done becomes 2.
        out.append(text.substr(done, i - done));
        out.append(reference);
        done = i + 1;
    }
    // If the last byte was replaced, done equals the size and this appends nothing.
    out.append(text.substr(done));
}

std::size_t escaped_size(std::string_view text) {
    std::size_t size = text.size();
    for (char c : text) {
        switch (c) {
        case '&':
            size += 4; // "&amp;"
            break;
        case '<':
        case '>':
            size += 3; // "&lt;", "&gt;"
            break;
        case '"':
            size += 5; // "&quot;"
            break;
        default:
            break;
        }
    }
    return size;
}

} // namespace brenvale::html
