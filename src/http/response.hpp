// Status codes, reason phrases, the HTML error page and the byte-generator
// body source. The writing operations themselves are members of Request
// (request.hpp): set_header, send_head, respond_bytes, respond_stream,
// respond_file and error_page.
//
// The writer adds nothing by itself: no Date, no Server, no Connection header,
// and a Content-Length only through respond_bytes. A head goes out in one send,
// a small body from bytes in the same send.
#pragma once

#include "http/request.hpp"

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brenvale::http {

// The reason phrase of `code` in capitals ("NOT FOUND"); "?" for a code
// outside the table.
[[nodiscard]] std::string_view reason_phrase(std::uint16_t code);

// The HTML error page for `code`.
[[nodiscard]] std::string error_page_for(std::uint16_t code);

// A generator yields one byte per call to next(), or nothing at its end.
template <class G>
concept ByteGenerator = requires(G g) {
    { g.next() } -> std::same_as<std::optional<char>>;
};

// A body source over a byte generator: each read fills the buffer until it is
// full or the generator ends. It never fails.
template <ByteGenerator G> class IterReader final : public ByteSource {
public:
    explicit IterReader(G generator) : generator_(std::move(generator)) {}

    std::expected<std::size_t, std::string> read(std::span<char> buffer) override {
        std::size_t n = 0;
        while (n < buffer.size()) {
            std::optional<char> b = generator_.next();
            if (!b)
                break;
            buffer[n++] = *b;
        }
        return n;
    }

private:
    G generator_;
};

} // namespace brenvale::http
