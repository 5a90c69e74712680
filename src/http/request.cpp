#include "http/request.hpp"

#include "os/error.hpp"
#include "os/fd.hpp"
#include "os/working_directory.hpp"
#include "text/whitespace.hpp"
#include "url/url.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <optional>
#include <unistd.h>
#include <vector>

namespace brenvale::http {
namespace {

constexpr std::array<std::string_view, kMethodCount> kMethodTexts = {
    "GET", "POST", "PUT", "DELETE", "HEAD", "PATCH", "CONNECT", "OPTIONS", "TRACE",
};

bool iequals_ascii(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i])
            return false;
    }
    return true;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Decimal: digits with at most one dot (at least one digit), then an optional
// exponent with an optional sign and one or more digits.
bool is_decimal_form(std::string_view s) {
    std::size_t i = 0;
    std::size_t digits = 0;
    bool dot = false;
    for (; i < s.size(); ++i) {
        if (is_digit(s[i]))
            ++digits;
        else if (s[i] == '.' && !dot)
            dot = true;
        else
            break;
    }
    if (digits == 0)
        return false;
    if (i == s.size())
        return true;
    if (s[i] != 'e' && s[i] != 'E')
        return false;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        ++i;
    if (i == s.size())
        return false;
    for (; i < s.size(); ++i)
        if (!is_digit(s[i]))
            return false;
    return true;
}

// Removes every "HTTP/" in one left-to-right pass, as a text replacement does.
std::string strip_http_prefixes(std::string_view token) {
    std::string out;
    out.reserve(token.size());
    constexpr std::string_view kPrefix = "HTTP/";
    std::size_t pos = 0;
    for (;;) {
        std::size_t hit = token.find(kPrefix, pos);
        if (hit == std::string_view::npos) {
            out.append(token.substr(pos));
            return out;
        }
        out.append(token.substr(pos, hit - pos));
        pos = hit + kPrefix.size();
    }
}

// An optional "+" and decimal digits whose number fits 64 bits.
std::optional<std::uint64_t> parse_length(std::string_view digits) {
    if (!digits.empty() && digits[0] == '+')
        digits.remove_prefix(1);
    if (digits.empty() || !is_digit(digits[0]))
        return std::nullopt;
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || ptr != digits.data() + digits.size())
        return std::nullopt;
    return n;
}

// RFC 9110 5.6.2: tchar.
bool is_tchar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (!is_tchar(c))
            return false;
    return true;
}

// Calls `each` with every element of a comma-separated list, trimmed; empty
// elements are skipped (RFC 9110 5.6.1). Returns false when `each` does.
template <typename F> bool for_each_list_element(std::string_view list, F&& each) {
    for (;;) {
        std::size_t comma = list.find(',');
        std::string_view element = text::trim_whitespace(list.substr(0, comma));
        if (!element.empty() && !each(element))
            return false;
        if (comma == std::string_view::npos)
            return true;
        list.remove_prefix(comma + 1);
    }
}

// What the header lines say about the body, gathered line by line while the
// head is parsed (the header map keeps only the last of repeated lines).
class FramingScan {
public:
    // A line whose text starts after white space: obsolete line folding, or a
    // field name that a peer would read differently.
    void folded_line() { bad_line_ = true; }

    // One header line; the name is as the parser keeps it (not trimmed).
    void header(std::string_view name, std::string_view value) {
        // Most lines name neither header: tell them apart by the first byte
        // and the length before comparing.
        if (name.size() < kShortestName || ((name[0] | 0x20) != 'c' && (name[0] | 0x20) != 't'))
            return;
        // The name starts at the line's first byte; only its end may be blank.
        std::string_view bare = name;
        while (std::size_t w = text::whitespace_before_end(bare))
            bare.remove_suffix(w);
        bool length = iequals_ascii(bare, "content-length");
        bool coding = !length && iequals_ascii(bare, "transfer-encoding");
        if (!length && !coding)
            return;
        if (bare.size() != name.size()) {
            bad_line_ = true; // RFC 9112 5.1: no white space before the colon
            return;
        }
        if (length)
            length_line(value);
        else
            coding_line(value);
    }

    [[nodiscard]] BodyFraming finish(float version, bool& close) const {
        using Kind = BodyFraming::Kind;
        BodyFraming f;
        if (bad_line_) {
            f = {Kind::Invalid, 0, 400};
        } else if (has_coding_ && has_length_) {
            // RFC 9112 6.1: a message with both may be an attempt at request
            // smuggling (a proxy in front may have read the other header);
            // a server may refuse it, and every peer does.
            f = {Kind::Invalid, 0, 400};
        } else if (has_coding_) {
            // RFC 9112 6.1: Transfer-Encoding in HTTP/1.0 is faulty framing.
            if (version < 1.1f || coding_malformed_ || chunked_ > 1 || !any_coding_)
                f = {Kind::Invalid, 0, 400};
            else if (coding_unknown_ || chunked_ == 0)
                f = {Kind::Invalid, 0, 501};
            else
                f = {Kind::Chunked, 0, 0};
        } else if (has_length_) {
            if (length_bad_)
                f = {Kind::Invalid, 0, 400};
            else
                f = {Kind::Length, length_, 0};
        }
        if (f.kind == Kind::Invalid)
            close = true;
        return f;
    }

private:
    static constexpr std::size_t kShortestName = std::string_view("content-length").size();

    void length_line(std::string_view value) {
        bool any = false;
        bool ok = for_each_list_element(value, [&](std::string_view element) {
            auto n = parse_length(element);
            if (!n || (has_length_ && *n != length_))
                return false;
            length_ = *n;
            has_length_ = any = true;
            return true;
        });
        has_length_ = true;
        if (!ok || !any)
            length_bad_ = true;
    }

    void coding_line(std::string_view value) {
        has_coding_ = true;
        for_each_list_element(value, [&](std::string_view element) {
            any_coding_ = true;
            std::size_t semi = element.find(';');
            std::string_view name = text::trim_whitespace(element.substr(0, semi));
            if (!is_token(name)) {
                coding_malformed_ = true;
            } else if (iequals_ascii(name, "chunked")) {
                ++chunked_;
                if (semi != std::string_view::npos)
                    coding_malformed_ = true; // chunked takes no parameters
            } else {
                // Any other coding is one this server cannot decode; after
                // "chunked" it also means chunked is not the final coding.
                coding_unknown_ = true;
            }
            return true;
        });
    }

    std::uint64_t length_ = 0;
    unsigned chunked_ = 0;
    bool bad_line_ = false;
    bool has_length_ = false;
    bool length_bad_ = false;
    bool has_coding_ = false;
    bool any_coding_ = false;
    bool coding_malformed_ = false;
    bool coding_unknown_ = false;
};

// Chunk-size line without its CRLF: 1*HEXDIG, then chunk extensions
// (RFC 9112 7.1.1): *( BWS ";" BWS token [ BWS "=" BWS ( token / quoted-string ) ] ).
std::optional<std::uint64_t> parse_chunk_size(std::string_view line) {
    std::uint64_t size = 0;
    std::size_t i = 0;
    for (; i < line.size(); ++i) {
        char c = line[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            break;
        if (size > (std::numeric_limits<std::uint64_t>::max() >> 4))
            return std::nullopt;
        size = (size << 4) | digit;
    }
    if (i == 0)
        return std::nullopt;
    auto skip_blanks = [&] {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
    };
    auto take_token = [&] {
        std::size_t start = i;
        while (i < line.size() && is_tchar(line[i]))
            ++i;
        return i > start;
    };
    // qdtext and the escaped byte of a quoted-pair: HTAB, SP, VCHAR, obs-text.
    auto quotable = [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); };
    auto take_quoted = [&] {
        ++i; // the opening quote
        while (i < line.size()) {
            auto c = static_cast<unsigned char>(line[i]);
            if (c == '"') {
                ++i;
                return true;
            }
            if (c == '\\') {
                if (++i == line.size())
                    return false;
                c = static_cast<unsigned char>(line[i]);
            }
            if (!quotable(c))
                return false;
            ++i;
        }
        return false;
    };
    for (;;) {
        skip_blanks();
        if (i == line.size())
            return size;
        if (line[i] != ';')
            return std::nullopt;
        ++i;
        skip_blanks();
        if (!take_token())
            return std::nullopt;
        skip_blanks();
        if (i < line.size() && line[i] == '=') {
            ++i;
            skip_blanks();
            bool quoted = i < line.size() && line[i] == '"';
            if (quoted ? !take_quoted() : !take_token())
                return std::nullopt;
        }
    }
}

// The request line's version (RFC 9112 2.3: HTTP-version = "HTTP/" DIGIT "."
// DIGIT, case-sensitive): the version to serve, or the status that refuses
// the request: 400 for a token not of that form, 505 for a major version
// other than 1.
struct VersionCheck {
    float version = 1.1f;
    std::uint16_t refusal = 0;
};

VersionCheck check_version(std::string_view token) {
    if (token == "HTTP/1.1")
        return {1.1f, 0};
    if (token == "HTTP/1.0")
        return {1.0f, 0};
    if (token.size() != 8 || !token.starts_with("HTTP/") || !is_digit(token[5]) || token[6] != '.' ||
        !is_digit(token[7]))
        return {1.1f, 400};
    if (token[5] != '1')
        return {1.1f, 505};
    // RFC 9110 2.5: a later 1.x is answered as the highest minor version
    // this server implements.
    return {1.1f, 0};
}

// True when the value part of a header line (from `value_start`, the byte
// after the colon) holds a NUL or a CR other than the one before the line's
// LF. RFC 9110 5.5 and RFC 9112 2.2: such a value is invalid, and a peer may
// read a bare CR as a line end.
bool value_has_nul_or_bare_cr(std::string_view line, std::size_t value_start) {
    if (line.ends_with('\n'))
        line.remove_suffix(1);
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    // Two scans of the value, not find_first_of's search of the set at
    // every byte.
    const std::string_view value = line.substr(value_start);
    return value.find('\0') != std::string_view::npos || value.find('\r') != std::string_view::npos;
}

constexpr std::string_view kOverLimit = "request body larger than the upload size limit";

// The largest read of body bytes from the socket that do not go through the
// connection's read buffer.
constexpr std::size_t kChunkedFilePiece = 65536;

// Decodes `in` into `out` (replacing its content) without allocating when the
// input needs no decoding and `out` has room.
std::expected<void, std::string> decode_to(std::string& out, std::string_view in) {
    auto decoded = url::url_decode(in);
    if (!decoded)
        return std::unexpected(std::move(decoded.error()));
    out.assign(decoded->view());
    return {};
}

} // namespace

std::string_view method_text(Method method) {
    return kMethodTexts[static_cast<std::size_t>(method)];
}

std::expected<Method, std::string> method_from_text(std::string_view token) {
    for (std::size_t i = 0; i < kMethodTexts.size(); ++i)
        if (kMethodTexts[i] == token)
            return static_cast<Method>(i);
    std::string error = "Couldn't parse request method \"";
    error.append(token);
    error += '"';
    return std::unexpected(std::move(error));
}

std::expected<float, std::string> parse_version(std::string_view token) {
    // The two versions clients send, without the general conversion.
    if (token == "HTTP/1.1")
        return 1.1f;
    if (token == "HTTP/1.0")
        return 1.0f;
    const std::string error = "Could not parse HTTP Version";
    std::string text;
    std::string_view rest = token;
    if (token.find("HTTP/") != std::string_view::npos) {
        text = strip_http_prefixes(token);
        rest = text;
    }
    bool negative = false;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
        negative = rest[0] == '-';
        rest.remove_prefix(1);
    }
    if (iequals_ascii(rest, "inf") || iequals_ascii(rest, "infinity"))
        return negative ? -HUGE_VALF : HUGE_VALF;
    if (iequals_ascii(rest, "nan"))
        return negative ? -std::nanf("") : std::nanf("");
    if (!is_decimal_form(rest))
        return std::unexpected(error);
    float value = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // from_chars refuses magnitudes outside the float range; the nearest
        // float of a huge number is infinity and of a tiny one zero.
        bool tiny = false;
        double d = 0;
        auto r = std::from_chars(rest.data(), rest.data() + rest.size(), d);
        if (r.ec == std::errc())
            tiny = std::fabs(d) < 1.0;
        else {
            // Beyond double as well: the exponent's sign decides.
            std::size_t e = rest.find_first_of("eE");
            tiny = e != std::string_view::npos && e + 1 < rest.size() && rest[e + 1] == '-';
        }
        value = tiny ? 0.0f : HUGE_VALF;
    } else if (ec != std::errc() || ptr != rest.data() + rest.size()) {
        return std::unexpected(error);
    }
    return negative ? -value : value;
}

std::string format_version(float version) {
    if (std::isnan(version))
        return "NaN";
    if (std::isinf(version))
        return version < 0 ? "-inf" : "inf";
    if (version == 1.1f)
        return "1.1";
    if (version == 1.0f)
        return "1.0";
    // The shortest round-trip digits, written out in plain decimal notation.
    char buffer[64];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, version, std::chars_format::scientific).ptr;
    std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
    std::string out;
    if (sci[0] == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.')
            digits += c;
    int exponent = 0;
    std::string_view exp_text = sci.substr(e + 1);
    if (exp_text[0] == '+')
        exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    // digits d1 d2 ... stand for d1.d2... x 10^exponent.
    int point = exponent + 1; // digits before the decimal point
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits;
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
        out += ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

void Request::release_parsed() {
    path = std::string();
    give_back_maps();
    line_ = std::string();
}

void Request::give_back_maps() {
    params.give_back();
    headers.give_back();
    response_headers.give_back();
}

void Request::reset_exchange() {
    path.clear();
    params.clear();
    headers.clear();
    response_headers.clear();
    status = 200;
    version = 1.1f;
    method = Method::Get;
    close_connection = false;
    open_until = std::chrono::steady_clock::time_point::max();
    pending_body.reset();
    pending_ = PendingOutput();
    reading_ = BodyReading();
    receiver_.reset();
}

std::expected<void, std::string> Request::read_next() {
    Request& r = *this;
    reset_exchange();
    // Each line is a view of the stream's buffer (or of line_), used up
    // before the next line is read.
    auto read = r.stream.read_line_view(r.line_, kMaxLineBytes);
    if (!read) {
        if (read.error().kind == IoError::Kind::LineTooLong)
            return std::unexpected("request line longer than 8192 bytes");
        return std::unexpected(read.error().message());
    }
    std::string_view line = *read;
    std::size_t head_bytes = line.size();

    std::string_view tokens[3];
    text::split_whitespace(line, tokens);

    auto method = method_from_text(tokens[0]);
    if (!method)
        return std::unexpected(std::move(method.error()));
    r.method = *method;

    std::string_view target = tokens[1];
    std::string_view path_part = target;
    if (std::size_t q = target.find('?'); q != std::string_view::npos) {
        path_part = target.substr(0, q);
        std::string_view query = target.substr(q + 1);
        std::string name;
        std::string value;
        for (;;) {
            std::size_t amp = query.find('&');
            std::string_view piece = query.substr(0, amp);
            std::size_t eq = piece.find('=');
            std::string_view raw_name = piece.substr(0, eq);
            std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
            if (auto d = decode_to(name, raw_name); !d)
                return std::unexpected(std::move(d.error()));
            if (auto d = decode_to(value, raw_value); !d)
                return std::unexpected(std::move(d.error()));
            r.params.insert_or_assign(name, value);
            if (amp == std::string_view::npos)
                break;
            query.remove_prefix(amp + 1);
        }
    }
    if (auto d = decode_to(r.path, path_part); !d)
        return std::unexpected(std::move(d.error()));

    const VersionCheck version = check_version(tokens[2]);
    r.version = version.version;
    r.continue_sent_ = false;
    if (version.refusal != 0) {
        // Nothing after this line is read: the answer goes out at once and
        // the connection ends, whatever the client sends next.
        r.refuse(version.refusal);
        return {};
    }

    FramingScan framing;
    for (std::size_t lines = 0;; ++lines) {
        auto n = r.stream.read_line_view(r.line_, kMaxLineBytes);
        if (!n) {
            if (n.error().kind == IoError::Kind::LineTooLong)
                return std::unexpected("header line longer than 8192 bytes");
            break; // an unreadable header line ends the headers
        }
        line = *n;
        head_bytes += line.size();
        if (head_bytes > kMaxHeadBytes)
            return std::unexpected("request head longer than 65536 bytes");
        std::string_view trimmed = text::trim_whitespace(line);
        if (trimmed.empty())
            break;
        if (lines == kMaxHeaderLines)
            return std::unexpected("more than 100 header lines");
        std::size_t colon = trimmed.find(':');
        std::string_view name = trimmed.substr(0, colon);
        std::string_view value =
            colon == std::string_view::npos ? std::string_view() : text::trim_whitespace(trimmed.substr(colon + 1));
        if (colon != std::string_view::npos &&
            value_has_nul_or_bare_cr(line, static_cast<std::size_t>(trimmed.data() - line.data()) + colon + 1)) {
            r.refuse(400);
            return {};
        }
        r.headers.insert_or_assign(name, value);
        if (trimmed.data() != line.data())
            framing.folded_line();
        else
            framing.header(name, value);
    }
    r.framing_ = framing.finish(r.version, r.close_connection);
    switch (r.framing_.kind) {
    case BodyFraming::Kind::None:
        r.body_ = BodyState::Consumed;
        break;
    case BodyFraming::Kind::Length:
        r.body_ = r.framing_.length == 0 ? BodyState::Consumed : BodyState::Unread;
        break;
    case BodyFraming::Kind::Chunked:
        r.body_ = BodyState::Unread;
        break;
    case BodyFraming::Kind::Invalid:
        r.body_ = BodyState::Failed;
        break;
    }
    return {};
}

std::uint64_t Request::content_length() const {
    const std::string* value = headers.find("Content-Length");
    if (!value)
        return 0;
    return parse_length(*value).value_or(0);
}

void Request::refuse(std::uint16_t status) {
    framing_ = {BodyFraming::Kind::Invalid, 0, status};
    body_ = BodyState::Failed;
    close_connection = true;
}

void Request::body_failed() {
    body_ = BodyState::Failed;
    close_connection = true;
}

std::expected<void, std::string> Request::receive_body(std::unique_ptr<BodyReceiver> receiver) {
    receiver_ = std::move(receiver);
    return {};
}

bool Request::body_droppable(std::uint64_t limit) const {
    if (body_ == BodyState::Consumed)
        return true;
    return body_ != BodyState::Failed && !awaits_continue() &&
           !(framing_.kind == BodyFraming::Kind::Length && framing_.length > limit);
}

void Request::end_body_reading() {
    if (stream.head_mode())
        stream.end_head();
    const bool over_limit = reading_.over_limit;
    reading_ = BodyReading();
    reading_.over_limit = over_limit;
}

std::expected<void, std::string> Request::take_body_bytes(int file_fd, std::string_view bytes) {
    if (file_fd < 0 || bytes.empty())
        return {};
    if (auto w = os::write_all(file_fd, bytes); !w)
        return std::unexpected(os::os_error_text(w.error()));
    return {};
}

std::expected<BodyProgress, std::string> Request::read_body_nowait(int file_fd, std::uint64_t limit) {
    if (body_ == BodyState::Consumed)
        return BodyProgress{true, false};
    if (body_ == BodyState::Failed)
        return std::unexpected("request body framing is invalid");
    auto progress =
        framing_.kind == BodyFraming::Kind::Length ? read_length_nowait(file_fd, limit) : read_chunked_nowait(file_fd, limit);
    if (!progress) {
        end_body_reading();
        body_failed();
        return progress;
    }
    if (progress->done) {
        end_body_reading();
        body_ = BodyState::Consumed;
    }
    return progress;
}

std::expected<BodyProgress, std::string> Request::read_length_nowait(int file_fd, std::uint64_t limit) {
    BodyProgress progress;
    const std::uint64_t length = framing_.length;
    if (file_fd >= 0 && length > limit) {
        reading_.over_limit = true;
        return std::unexpected(std::string(kOverLimit));
    }
    // The bytes that came with the head first.
    if (std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(stream.buffered(), length - reading_.received));
        n > 0) {
        if (auto w = take_body_bytes(file_fd, stream.unread().substr(0, n)); !w)
            return std::unexpected(std::move(w.error()));
        stream.consume(n);
        reading_.received += n;
        progress.moved = true;
    }
    HttpStream& socket = stream.inner();
    while (reading_.received < length) {
        const std::uint64_t left = length - reading_.received;
        if (file_fd >= 0 && socket.kind() == HttpStream::Kind::Tcp && left >= HttpStream::kSpliceMinimum &&
            !reading_.splice_refused) {
            if (!reading_.pipe_in.valid()) {
                int ends[2];
                if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
                    reading_.pipe_out.reset(ends[0]);
                    reading_.pipe_in.reset(ends[1]);
                    // A pipe of a megabyte moves that much per pair of calls
                    // where the socket has it queued.
                    int capacity = ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(HttpStream::kFilePiece));
                    if (capacity < 0)
                        capacity = ::fcntl(ends[1], F_GETPIPE_SZ);
                    reading_.pipe_size = capacity > 0 ? static_cast<std::size_t>(capacity) : 65536;
                } else {
                    reading_.splice_refused = true; // out of descriptors, say: the copy needs none
                    continue;
                }
            }
            bool ended = false;
            bool refused = false;
            auto moved = socket.splice_nowait(file_fd, left, reading_.pipe_in.get(), reading_.pipe_out.get(),
                                              reading_.pipe_size, &ended, &refused);
            if (!moved)
                return std::unexpected(moved.error().message());
            reading_.received += *moved;
            progress.moved = progress.moved || *moved > 0;
            if (refused) {
                reading_.splice_refused = true;
                continue;
            }
            if (ended && reading_.received < length)
                return std::unexpected(IoError::of(IoError::Kind::UnexpectedEof).message());
            if (reading_.received < length)
                return progress; // nothing more has arrived
            break;
        }
        if (!reading_.scratch)
            reading_.scratch.reset(new char[kChunkedFilePiece]);
        auto n = socket.read_nowait(std::span<char>(
            reading_.scratch.get(), static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunkedFilePiece))));
        if (!n) {
            if (n.error().would_block())
                return progress;
            return std::unexpected(n.error().message());
        }
        if (*n == 0)
            return std::unexpected(IoError::of(IoError::Kind::UnexpectedEof).message());
        if (auto w = take_body_bytes(file_fd, std::string_view(reading_.scratch.get(), *n)); !w)
            return std::unexpected(std::move(w.error()));
        reading_.received += *n;
        progress.moved = true;
    }
    progress.done = true;
    return progress;
}

std::expected<bool, std::string> Request::chunk_line_nowait(std::uint64_t limit, std::string_view too_long,
                                                            std::string_view malformed) {
    static constexpr std::string_view kEndedEarly = "chunked body ended early";
    // The line is read in the stream's head mode, which keeps its bytes until
    // it has arrived whole.
    if (!stream.head_mode())
        stream.begin_head();
    const std::size_t bound = static_cast<std::size_t>(std::min<std::uint64_t>(kMaxLineBytes, limit - reading_.taken));
    line_.clear();
    auto n = stream.read_line(line_, bound);
    if (stream.starved()) {
        stream.rewind_head();
        return false;
    }
    stream.end_head();
    if (!n) {
        if (n.error().kind == IoError::Kind::LineTooLong)
            return std::unexpected(
                std::string(bound < kMaxLineBytes ? "chunked body longer than the limit" : too_long));
        if (n.error().kind == IoError::Kind::InvalidUtf8)
            return std::unexpected(std::string(malformed));
        return std::unexpected(n.error().message());
    }
    if (*n == 0 || line_.back() != '\n')
        return std::unexpected(std::string(kEndedEarly));
    reading_.taken += *n;
    if (line_.size() < 2 || line_[line_.size() - 2] != '\r')
        return std::unexpected(std::string(malformed));
    line_.resize(line_.size() - 2);
    return true;
}

// RFC 9112 7.1: chunk = chunk-size [ chunk-ext ] CRLF chunk-data CRLF, ended by
// a last chunk of size 0 and a trailer section closed by an empty line, read as
// its bytes come. Every line must end in CRLF: a bare LF here is a framing a
// peer may read differently. The trailer fields are of no use to this server
// and are bounded like a request head.
std::expected<BodyProgress, std::string> Request::read_chunked_nowait(int file_fd, std::uint64_t limit) {
    BodyProgress progress;
    // A body that is dropped is bounded on the wire, one that is stored by
    // its decoded bytes.
    const std::uint64_t wire_limit = file_fd < 0 ? limit : std::numeric_limits<std::uint64_t>::max();
    for (;;) {
        switch (reading_.chunk) {
        case ChunkState::SizeLine: {
            auto line = chunk_line_nowait(wire_limit, "chunk size line longer than 8192 bytes", "malformed chunk size line");
            if (!line)
                return std::unexpected(std::move(line.error()));
            if (!*line)
                return progress;
            progress.moved = true;
            auto size = parse_chunk_size(line_);
            if (!size)
                return std::unexpected("malformed chunk size line");
            reading_.chunk_left = *size;
            reading_.chunk = *size == 0 ? ChunkState::Trailer : ChunkState::Data;
            break;
        }
        case ChunkState::Data: {
            if (file_fd >= 0 && reading_.chunk_left > limit - reading_.stored) {
                reading_.over_limit = true;
                return std::unexpected(std::string(kOverLimit));
            }
            if (file_fd < 0 && reading_.chunk_left > limit - reading_.taken)
                return std::unexpected("chunked body longer than the limit");
            while (reading_.chunk_left > 0) {
                std::string_view bytes;
                if (stream.buffered() > 0) {
                    bytes = stream.unread().substr(
                        0, static_cast<std::size_t>(std::min<std::uint64_t>(stream.buffered(), reading_.chunk_left)));
                    if (auto w = take_body_bytes(file_fd, bytes); !w)
                        return std::unexpected(std::move(w.error()));
                    stream.consume(bytes.size());
                } else {
                    // Straight from the socket, never past this chunk's data.
                    if (!reading_.scratch)
                        reading_.scratch.reset(new char[kChunkedFilePiece]);
                    auto n = stream.inner().read_nowait(std::span<char>(
                        reading_.scratch.get(),
                        static_cast<std::size_t>(std::min<std::uint64_t>(reading_.chunk_left, kChunkedFilePiece))));
                    if (!n) {
                        if (n.error().would_block())
                            return progress;
                        return std::unexpected(n.error().message());
                    }
                    if (*n == 0)
                        return std::unexpected("chunked body ended early");
                    bytes = std::string_view(reading_.scratch.get(), *n);
                    if (auto w = take_body_bytes(file_fd, bytes); !w)
                        return std::unexpected(std::move(w.error()));
                }
                reading_.chunk_left -= bytes.size();
                reading_.taken += bytes.size();
                reading_.stored += bytes.size();
                progress.moved = true;
            }
            reading_.chunk = ChunkState::DataEnd;
            break;
        }
        case ChunkState::DataEnd: {
            auto line = chunk_line_nowait(wire_limit, "chunk data not followed by CRLF", "chunk data not followed by CRLF");
            if (!line) {
                if (line.error() == "chunked body ended early" || line.error() == "chunked body longer than the limit")
                    return std::unexpected(std::move(line.error()));
                return std::unexpected("chunk data not followed by CRLF");
            }
            if (!*line)
                return progress;
            if (!line_.empty())
                return std::unexpected("chunk data not followed by CRLF");
            reading_.chunk = ChunkState::SizeLine;
            break;
        }
        case ChunkState::Trailer: {
            const std::uint64_t before = reading_.taken;
            auto line = chunk_line_nowait(wire_limit, "trailer line longer than 8192 bytes", "malformed trailer line");
            if (!line)
                return std::unexpected(std::move(line.error()));
            if (!*line)
                return progress;
            progress.moved = true;
            reading_.trailer_bytes += static_cast<std::size_t>(reading_.taken - before);
            if (reading_.trailer_bytes > kMaxHeadBytes)
                return std::unexpected("trailer section longer than 65536 bytes");
            if (line_.empty()) {
                progress.done = true;
                return progress;
            }
            if (reading_.trailer_lines++ == kMaxHeaderLines)
                return std::unexpected("more than 100 trailer lines");
            break;
        }
        }
    }
}

bool Request::expects_continue() const {
    bool has_body = framing_.kind == BodyFraming::Kind::Chunked ||
                    (framing_.kind == BodyFraming::Kind::Length && framing_.length > 0);
    if (version != 1.1f || !has_body)
        return false;
    const std::string* value = headers.find("Expect");
    if (!value)
        return false;
    bool asked = false;
    for_each_list_element(*value, [&](std::string_view element) {
        asked = iequals_ascii(element, "100-continue");
        return !asked;
    });
    return asked;
}

std::expected<void, std::string> Request::send_continue() {
    if (continue_sent_ || body_ != BodyState::Unread || !expects_continue())
        return {};
    continue_sent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (defers()) {
        // What the socket does not take now goes out before the body is read
        // (the client sends it only once the whole interim answer is there).
        const std::string_view pieces[] = {kContinue};
        auto sent = stream.inner().write_nowait(pieces);
        if (!sent)
            return std::unexpected(sent.error().message());
        if (*sent < kContinue.size()) {
            pending_.active = true;
            pending_.text.assign(kContinue.substr(*sent));
            pending_.text_sent = 0;
        }
        return {};
    }
    if (auto w = stream.inner().write_all(kContinue); !w)
        return std::unexpected(w.error().message());
    return {};
}

std::expected<std::string, std::string> map_under_root(std::string_view path) {
    auto root = os::working_directory();
    if (!root)
        return std::unexpected(os::os_error_text(root.error()));
    std::string_view rest = path;
    // Drop the leading "/" (or whatever single character stands first).
    if (!rest.empty()) {
        std::size_t first = 1;
        auto b = static_cast<unsigned char>(rest[0]);
        if (b >= 0xC0)
            first = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        rest.remove_prefix(std::min(first, rest.size()));
    }
    if (!rest.empty() && rest[0] == '/')
        return std::unexpected("Path leads outside the root directory");

    const std::string& base = **root;
    std::string out;
    out.reserve(base.size() + 1 + rest.size());
    out.append(base);
    const std::size_t base_len = out.size();
    // Lexical normalisation: empty and "." components vanish, ".." removes
    // the previous component and may never climb above the root. A trailing
    // "/" is kept, so "file/" still fails to open as a directory would.
    const bool trailing_slash = !rest.empty() && rest.back() == '/';
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (out.size() == base_len)
                return std::unexpected("Path leads outside the root directory");
            std::size_t cut = out.rfind('/');
            out.resize(cut < base_len ? base_len : cut);
            continue;
        }
        if (out.empty() || out.back() != '/')
            out += '/';
        out.append(part);
    }
    if (trailing_slash && out.size() > base_len)
        out += '/';
    return out;
}

} // namespace brenvale::http
