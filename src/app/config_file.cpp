/*
 * Locates a JSON configuration file, reads it within a size limit and applies its entries to a
 * ServerConfig owned by the caller. The text passes through a UTF-8 check, the tokenizer and the
 * parser, and a failure in any of these ends the process. After that a Loader walks the top-level
 * object and handles one key at a time, returning the first fault as text. Two keys act outside
 * the record, on the logger and on the working directory, so the order of the entries can matter.
 * Lists are built aside and moved into the record once complete, while scalar fields are written
 * directly.
 */
#include "app/config_file.hpp"

#include "log/logger.hpp"
#include "os/error.hpp"
#include "os/fd.hpp"
#include "os/path.hpp"
#include "os/working_directory.hpp"
#include "regex/regex.hpp"
#include "text/utf8.hpp"
#include "json/parser.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace brenvale::app {
namespace {

// A file that is not UTF-8 is refused in the words a connection stream uses
// for such bytes.
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// An environment variable that is set and valid UTF-8.
std::optional<std::string_view> text_env(const char* name) {
    // The returned view points into the environment itself, so it must be used or copied before
    // anything changes that variable. A variable set to the empty string still counts as set.
    const char* value = std::getenv(name);
    if (value == nullptr || !text::is_valid_utf8(value))
        return std::nullopt;
    return std::string_view(value);
}

// Appends one path component the way a path join does: no separator after an
// empty base or one that already ends in "/".
void join(std::string& base, std::string_view component) {
    // "/cfg" and "/cfg/" both give "/cfg/brenvale", while an empty base gives the relative
    // "brenvale" and not a path at the root.
    if (!base.empty() && base.back() != '/')
        base += '/';
    base += component;
}

// Both bounds are tested before the cast because converting an out-of-range double to an integer
// is undefined. For 16 bits, 80.9 gives 80, -1 gives 0 and 70000 gives 65535. The comparison
// relies on the maximum being exact as a double, which holds for the 8-bit and 16-bit types used
// here but would not for a 64-bit one.
template <typename Int> Int saturate(double value) noexcept {
    constexpr auto max = static_cast<double>(std::numeric_limits<Int>::max());
    if (!(value > 0)) // also NaN
        return 0;
    if (value >= max)
        return std::numeric_limits<Int>::max();
    return static_cast<Int>(value);
}

// Reads the whole file, refusing anything above kMaxConfigFileBytes so that a
// device or a huge file cannot exhaust memory. The error is the text shown
// after "Error reading config file".
std::expected<std::string, std::string> read_text_file(const std::string& path) {
    auto name = os::c_path(path);
    if (!name)
        return std::unexpected(os::os_error_text(name.error()));
    int raw = -1;
    // A signal arriving during open is no failure of the file, so the call is repeated.
    do {
        raw = ::open(*name, O_RDONLY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0)
        return std::unexpected(os::os_error_text(errno));
    // From here on the descriptor has an owner, so the early returns below need no close of their
    // own.
    os::UniqueFd fd(raw);

    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(os::os_error_text(errno));
    // The reported size is used only for regular files; for pipes and devices it does not tell how
    // much can be read. This check refuses a large file before any of it is read.
    if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > kMaxConfigFileBytes)
        return std::unexpected(std::string("File too large"));

    std::string text;
    if (S_ISREG(st.st_mode))
        text.reserve(static_cast<std::size_t>(st.st_size));
    char chunk[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // A directory opens fine and fails here with EISDIR.
            return std::unexpected(os::os_error_text(errno));
        }
        if (n == 0)
            break;
        // Repeats the limit on the bytes really read, which covers sources without a usable size
        // and a file that grows after fstat. It is tested before the append, so the text does not
        // pass the limit; a file of exactly that size is accepted.
        if (text.size() + static_cast<std::size_t>(n) > kMaxConfigFileBytes)
            return std::unexpected(std::string("File too large"));
        text.append(chunk, static_cast<std::size_t>(n));
    }
    // Checked on the complete text, since a multi-byte character may be split between two chunks.
    if (!text::is_valid_utf8(text))
        return std::unexpected(std::string(kNotUtf8));
    return text;
}

// Being noreturn, it lets load_config_file dereference its results straight after the error
// branch.
[[noreturn]] void fatal(const std::string& message) {
    log::print_stderr(message);
    std::exit(1);
}

// Applies parsed entries to a ServerConfig. It holds a reference to the record and a view of the
// path, so both must outlive it; load_config_file uses it as a temporary within one statement.
class Loader {
public:
    Loader(ServerConfig& config, std::string_view shown_path) : config_(config), shown_path_(shown_path) {}

    std::expected<void, std::string> apply(const json::JsonValue::Object& object) {
        // Stops at the first error with no rollback. A log_level entry affects only the warnings
        // of entries visited after it.
        for (const auto& [key, value] : object) {
            if (auto r = apply_entry(key, value); !r)
                return r;
        }
        return {};
    }

private:
    using Result = std::expected<void, std::string>;

    Result apply_entry(const std::string& key, const json::JsonValue& value) {
        // Each branch checks the value's kind before it writes, so a value of the wrong kind
        // leaves its field as it was. A new key needs a branch above the final warning, or it is
        // reported as unexpected and skipped.
        if (key == "port")
            return set_u16(key, value, config_.port);
        if (key == "keep_alive_requests")
            return set_u16(key, value, config_.keep_alive_requests);
        if (key == "keep_alive_timeout" || key == "shutdown_timeout") {
            const std::optional<double> seconds = value.as_number();
            if (!seconds)
                return expected_kind("number", key);
            // The range check is left to from_seconds, so fractions are kept: 1.5 becomes 1 s and
            // 500000000 ns.
            const std::optional<Duration> d = Duration::from_seconds(*seconds);
            if (!d)
                return std::unexpected(prefix() + "Invalid duration for \"" + key + '"');
            (key == "shutdown_timeout" ? config_.shutdown_timeout : config_.keep_alive_timeout) = *d;
            return {};
        }
        if (key == "log_level") {
            const std::optional<double> n = value.as_number();
            if (!n)
                return expected_kind("number", key);
            // The number is narrowed before it is validated: 300 saturates to 255 and is then
            // refused, while 2.7 is taken as 2. The error is passed on without the path prefix
            // that other messages carry.
            auto level = log::validate_level(number_to_u8(*n));
            if (!level)
                return std::unexpected(std::move(level.error()));
            log::set_level(*level);
            return {};
        }
        if (key == "log_file") {
            const std::string* s = value.as_string();
            if (s == nullptr)
                return expected_kind("string", key);
            config_.log_file = *s;
            return {};
        }
        if (key == "bind") {
            const std::string* s = value.as_string();
            if (s == nullptr)
                return expected_kind("string", key);
            config_.bind = *s;
            return {};
        }
        if (key == "read_only") {
            // True and false are separate kinds of value, so the kind itself carries the answer.
            const json::JsonValue::Kind kind = value.kind();
            if (kind != json::JsonValue::Kind::True && kind != json::JsonValue::Kind::False)
                return expected_kind("boolean", key);
            config_.read_only = kind == json::JsonValue::Kind::True;
            return {};
        }
        if (key == "max_upload_size") {
            // null: no limit, as without the key.
            if (value.kind() == json::JsonValue::Kind::Null) {
                config_.max_upload_size.reset();
                return {};
            }
            const std::optional<double> n = value.as_number();
            if (!n)
                return expected_kind("number", key);
            // A whole byte count that a 64-bit counter holds; 2^64 itself is
            // the first double past it.
            if (!(*n >= 0) || *n != std::trunc(*n) || *n >= 18446744073709551616.0)
                return std::unexpected(prefix() + "Invalid size for \"" + key + '"');
            // The cast is exact after the check above. Unlike the 16-bit fields, nothing is
            // rounded or saturated here: 1.5 and -1 are errors, and 0 is a limit of zero bytes,
            // not the absence of one.
            config_.max_upload_size = static_cast<std::uint64_t>(*n);
            return {};
        }
        if (key == "allowed_hosts") {
            const json::JsonValue::Array* list = value.as_array();
            if (list == nullptr)
                return expected_kind("list of strings", key);
            // Collected aside so that a bad element leaves the previous list whole. On success the
            // new list replaces the old one and is not added to it.
            std::vector<std::string> hosts;
            for (const json::JsonValue& element : *list) {
                const std::string* name = element.as_string();
                if (name == nullptr || name->empty())
                    return expected_kind("list of strings", key);
                hosts.push_back(*name);
            }
            config_.allowed_hosts = std::move(hosts);
            return {};
        }
        if (key == "root_dir") {
            const std::string* s = value.as_string();
            if (s == nullptr)
                return expected_kind("string", key);
            // Takes effect at once for the whole process, so relative paths resolved later start
            // from the new directory. The configuration file has already been read in full by
            // then.
            auto changed = os::change_working_directory(expand_home(*s));
            if (!changed)
                return std::unexpected(os::os_error_text(changed.error()));
            return {};
        }
        if (key == "headers") {
            const json::JsonValue::Array* rules = value.as_array();
            if (rules == nullptr)
                return expected_kind("array", key);
            return apply_header_rules(key, *rules);
        }
        if (key == "pool_config") {
            const json::JsonValue::Object* pool = value.as_object();
            if (pool == nullptr)
                return expected_kind("object", key);
            // Changes only the pool fields named in the object; the others keep their earlier
            // values.
            return apply_pool(*pool);
        }
        warn_unexpected(key);
        return {};
    }

    Result apply_pool(const json::JsonValue::Object& pool) {
        for (const auto& [key, value] : pool) {
            if (key == "n_workers") {
                if (auto r = set_u16(key, value, config_.pool_conf.n_workers); !r)
                    return r;
            } else if (key == "pending_buffer_size") {
                // Anything but a number (null, typically) means an unbounded queue.
                const std::optional<double> n = value.as_number();
                // The key in the file and the field have different names. A number goes through
                // the usual saturation, so -5 gives a present 0, which differs from the absent
                // value that null gives.
                config_.pool_conf.incoming_buf_size =
                    n ? std::optional<std::uint16_t>(number_to_u16(*n)) : std::nullopt;
            } else {
                warn_unexpected(key);
            }
        }
        return {};
    }

    // Each element: {"pattern": text, "set": {name: text, ...}}. The texts
    // are taken as written (escape sequences not decoded), so a pattern is
    // written as the regular-expression language spells it: "\.html$".
    Result apply_header_rules(const std::string& key, const json::JsonValue::Array& rules) {
        // Filled completely before it replaces the record's rules, so an error in a later element
        // leaves the earlier rules in place.
        handler::HeaderRules built;
        built.reserve(rules.size());
        for (const json::JsonValue& element : rules) {
            const json::JsonValue::Object* object = element.as_object();
            if (object == nullptr)
                return expected_kind("object", key);
            // These point into the parsed document, which outlives this call. Both members are
            // gathered first because they may come in either order; null after the loop means the
            // member was not there.
            const std::string* pattern = nullptr;
            const json::JsonValue::Object* set = nullptr;
            for (const auto& [name, field] : *object) {
                if (name == "pattern") {
                    pattern = field.as_string();
                    if (pattern == nullptr)
                        return expected_kind("string", name);
                } else if (name == "set") {
                    set = field.as_object();
                    if (set == nullptr)
                        return expected_kind("object", name);
                } else {
                    warn_unexpected(name);
                }
            }
            if (pattern == nullptr)
                return std::unexpected(prefix() + "Missing \"pattern\" for \"" + key + '"');
            if (set == nullptr)
                return std::unexpected(prefix() + "Missing \"set\" for \"" + key + '"');
            // Compiled while loading, so a malformed pattern is reported at once with the
            // compiler's message and the rule keeps the compiled form.
            auto compiled = regex::compile(*pattern);
            if (!compiled)
                return std::unexpected(prefix() + "Invalid pattern \"" + *pattern + "\" for \"" + key +
                                       "\": " + compiled.error().message());
            handler::HeaderRule rule{std::move(*compiled), {}};
            rule.set.reserve(set->size());
            for (const auto& [name, header_value] : *set) {
                const std::string* text = header_value.as_string();
                if (text == nullptr)
                    return expected_kind("string", name);
                // Names and values are checked before they are stored, so each header in a
                // finished rule has passed check_rule_header.
                if (auto ok = handler::check_rule_header(name, *text); !ok)
                    return std::unexpected(prefix() + ok.error() + ": \"" + name + '"');
                rule.set.emplace_back(name, *text);
            }
            // The object's order is not the file's: sort by name so that the
            // answer's header order is the same on every start.
            std::sort(rule.set.begin(), rule.set.end());
            built.push_back(std::move(rule));
        }
        config_.header_rules = std::move(built);
        return {};
    }

    // Shared by the plain 16-bit fields. Out-of-range numbers are adjusted and not refused: a port
    // of 70000 becomes 65535 without a message.
    Result set_u16(const std::string& key, const json::JsonValue& value, std::uint16_t& field) {
        const std::optional<double> n = value.as_number();
        if (!n)
            return expected_kind("number", key);
        field = number_to_u16(*n);
        return {};
    }

    // Every "~" becomes $HOME when that is set and valid text.
    static std::string expand_home(const std::string& dir) {
        // With HOME set to /home/u, "~/www" becomes "/home/u/www". Without a usable HOME the text
        // is returned unchanged and the "~" stays an ordinary character of the path.
        const std::optional<std::string_view> home = text_env("HOME");
        if (!home || dir.find('~') == std::string::npos)
            return dir;
        std::string out;
        out.reserve(dir.size() + home->size());
        for (char c : dir) {
            if (c == '~')
                out += *home;
            else
                out += c;
        }
        return out;
    }

    std::string prefix() const { return "Parsing config file (" + std::string(shown_path_) + "): "; }

    // Returns the unexpected wrapper and not a Result, so that callers can return it directly as
    // their own error.
    std::unexpected<std::string> expected_kind(std::string_view kind, const std::string& key) const {
        return std::unexpected(prefix() + "Expected " + std::string(kind) + " for \"" + key + '"');
    }

    void warn_unexpected(const std::string& key) const {
        log::log(log::kWarning, "WARNING: " + prefix() + "Unexpected key: \"" + key + "\"\n");
    }

    ServerConfig& config_;
    // Empty when the path is not valid UTF-8, so messages then show empty brackets.
    std::string_view shown_path_;
};

} // namespace

std::uint16_t number_to_u16(double value) noexcept {
    return saturate<std::uint16_t>(value);
}

std::uint8_t number_to_u8(double value) noexcept {
    return saturate<std::uint8_t>(value);
}

std::optional<std::string> default_config_path() {
    std::string path;
    // XDG_CONFIG_HOME wins and is used as it stands; only the HOME fallback gets ".config" added.
    if (auto xdg = text_env("XDG_CONFIG_HOME")) {
        path = *xdg;
    } else if (auto home = text_env("HOME")) {
        path = *home;
        join(path, ".config");
    } else {
        return std::nullopt;
    }
    join(path, "brenvale");
    join(path, "config.json");
    return path;
}

std::expected<void, std::string> load_config_file(ServerConfig& config, const std::string& path) {
    struct stat st {};
    // Only success or failure matters here, and every failure of stat counts as no file. Once stat
    // has succeeded, a failure to read is fatal instead.
    if (auto name = os::c_path(path); !name || ::stat(*name, &st) != 0)
        return {};

    // A view into path, not a copy; path lives until the call returns, which covers the Loader
    // below.
    const std::string_view shown_path = text::is_valid_utf8(path) ? std::string_view(path) : std::string_view();

    auto text = read_text_file(path);
    if (!text)
        fatal("Error reading config file \"" + std::string(shown_path) + "\": " + text.error() + "\n");

    // The text must stay alive through both steps, because the parser takes it together with the
    // tokens.
    auto tokens = json::tokenize(*text);
    if (!tokens)
        fatal("Error parsing config file: " + json::to_string(tokens.error()) + "\n");
    auto root = json::parse(*text, *tokens, json::ParseOptions{4294967295u, false});
    if (!root)
        fatal("Error parsing config file: " + json::to_string(root.error()) + "\n");

    // Logged only after the JSON has parsed, and before any entry is applied, so the level in
    // force before this file decides whether the line appears.
    log::log(log::kInfo, "INFO: Parsing config file: " + std::string(shown_path) + "\n");

    const json::JsonValue::Object* object = root->as_object();
    if (object == nullptr)
        return std::unexpected(std::string("Expected json object"));
    return Loader(config, shown_path).apply(*object);
}

} // namespace brenvale::app
