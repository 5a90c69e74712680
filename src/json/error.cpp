/*
 * Renders an Error as one line of text for display.
 */
#include "json/error.hpp"

#include "text/decimal.hpp"

namespace brenvale::json {

std::string to_string(const Error& error) {
    if (!error.fpos)
        return error.msg;
    std::string out;
    // The punctuation takes 5 of the 16 extra bytes; positions with more than 11 digits just make
    // the string grow.
    out.reserve(error.msg.size() + 16);
    out += '[';
    text::append_decimal(out, error.fpos->start_line);
    out += ':';
    text::append_decimal(out, error.fpos->start_col);
    out += "]: ";
    out += error.msg;
    return out;
}

} // namespace brenvale::json
