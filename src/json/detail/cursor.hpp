// Character cursor over UTF-8 text with the line/column rule shared by the
// lexer's messages and `file_position`.
#pragma once

#include "text/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brenvale::json::detail {

// Reads text one scalar value at a time, counting the byte offset, the line
// (from 0) and the column: +1 per character, and a line feed moves to the next
// line with the column at 1. Carriage return is an ordinary character. The
// text is meant to be valid UTF-8; a byte that does not start a well-formed
// sequence reads as U+FFFD of length 1, so that bad input still moves the
// cursor forward and never reads past the end.
class Cursor {
public:
    explicit Cursor(std::string_view text) noexcept : text_(text) {}

    [[nodiscard]] bool at_end() const noexcept { return offset_ >= text_.size(); }
    [[nodiscard]] std::size_t offset() const noexcept { return offset_; }
    [[nodiscard]] std::uint64_t line() const noexcept { return line_; }
    [[nodiscard]] std::uint64_t col() const noexcept { return col_; }

    // The character `ahead` bytes past the offset, without consuming it;
    // U+FFFF (a noncharacter that starts no token) past the end.
    [[nodiscard]] char32_t peek(std::size_t ahead = 0) const noexcept {
        const std::size_t at = offset_ + ahead;
        if (at >= text_.size())
            return 0xFFFF;
        return decode(at).c;
    }

    // Consumes one character and returns it. Precondition: !at_end().
    char32_t next() noexcept {
        const text::Decoded d = decode(offset_);
        offset_ += d.length;
        if (d.c == U'\n') {
            ++line_;
            col_ = 1;
        } else {
            ++col_;
        }
        return d.c;
    }

private:
    [[nodiscard]] text::Decoded decode(std::size_t at) const noexcept {
        return text::decode_utf8<text::OnInvalidUtf8::Replace>(text_, at);
    }

    std::string_view text_;
    std::size_t offset_ = 0;
    std::uint64_t line_ = 0;
    std::uint64_t col_ = 0;
};

} // namespace brenvale::json::detail
