// brenvale::json — failure records shared by the JSON lexer and parser.
//
// Every operation of the JSON library fails with an `Error`: a message text
// and, for parser errors that point at a token, the token's `FilePosition`.
// Lexer errors carry their position inside the message text instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brenvale::json {

// Position of a token in its source text. Lines count from 0. Columns start
// at 0, add 1 per character, and a line feed sets them to 1: the first
// character of the first line is at column 0, that of any later line at 1.
struct FilePosition {
    std::uint64_t start_line = 0;
    std::uint64_t start_col = 0;
    std::uint64_t end_line = 0;
    std::uint64_t end_col = 0;

    friend bool operator==(const FilePosition&, const FilePosition&) = default;
};

// A failure of `tokenize` or `parse`. `fpos` is set only for parser errors
// located at a token; lexer errors never have one.
struct Error {
    std::string msg;
    std::optional<FilePosition> fpos;

    friend bool operator==(const Error&, const Error&) = default;
};

// The error as shown to a user: "[{start_line}:{start_col}]: {msg}" when
// `fpos` is present, the message alone otherwise.
[[nodiscard]] std::string to_string(const Error& error);

} // namespace brenvale::json
