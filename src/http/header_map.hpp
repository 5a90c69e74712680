// HeaderMap: the map from text to text used for request headers, query
// parameters and response headers.
//
// A map of header names (the default) compares its keys in any ASCII letter
// case (RFC 9110 5.1): "range" finds "Range", and inserting "cache-control"
// over "Cache-Control" replaces the entry, name spelling included. A map of
// query parameters compares byte for byte. Inserting a key that is present
// replaces its value; iteration follows first insertion. Lookups hash with a
// per-process random key once the map grows past a few entries, so crafted
// names cannot pile into one bucket. clear() keeps the storage of entries
// and strings; give_back() hands it to a pool of the calling thread, where
// the next map on that thread to take an entry finds it. So maps emptied
// and filled again, request after request, allocate nothing in the steady
// state, and the maps of a thread's many connections share a few arrays
// that stay in the CPU's caches.
#pragma once

#include "text/ascii.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brenvale::http {

class HeaderMap {
public:
    struct Entry {
        std::string name;
        std::string value;
    };

    enum class Keys : std::uint8_t {
        IgnoringAsciiCase, // header names
        Exact,             // query parameters
    };

    HeaderMap() = default;
    explicit HeaderMap(Keys keys) : keys_(keys) {}

    // Inserts name = value; a present name (as the map compares names) gets
    // the new value and the new spelling.
    void insert_or_assign(std::string_view name, std::string_view value);
    // The value stored under `name`, or null.
    [[nodiscard]] const std::string* find(std::string_view name) const {
        // Most names asked for are absent (a plain GET carries no
        // conditional or range header): the filter answers those without
        // touching the entries.
        if ((present_ & filter_bit(name)) == 0)
            return nullptr;
        return find_listed(name);
    }
    [[nodiscard]] bool contains(std::string_view name) const { return find(name) != nullptr; }

    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] bool empty() const { return size_ == 0; }
    // Removes every entry; keeps the allocated storage for reuse.
    void clear();
    // Removes every entry and frees the storage; names compare as before.
    void release() { *this = HeaderMap(keys_); }
    // Removes every entry and gives the storage to this thread's pool (or,
    // with the pool full, keeps it); names compare as before.
    void give_back();

    [[nodiscard]] const Entry* begin() const { return entries_.data(); }
    [[nodiscard]] const Entry* end() const { return entries_.data() + size_; }

private:
    // Maps of this size or less are searched linearly, without hashing.
    static constexpr std::size_t kLinearLimit = 8;

    // One bit of a 64-bit filter for a name, from its length and its first
    // byte with ASCII letters folded, so that names equal in either way of
    // comparing share it.
    [[nodiscard]] static std::uint64_t filter_bit(std::string_view name) {
        const std::uint64_t first = name.empty() ? 0 : static_cast<unsigned char>(name.front()) | 0x20u;
        return std::uint64_t{1} << ((((name.size() << 8) | first) * 0x9E3779B97F4A7C15ull) >> 58);
    }
    [[nodiscard]] const std::string* find_listed(std::string_view name) const;
    // The entry's index, or kNotFound; when hashed and not found, the empty
    // slot where the probe ended goes to `free_slot`.
    [[nodiscard]] std::size_t find_index(std::string_view name, std::size_t* free_slot = nullptr) const;
    [[nodiscard]] bool same_name(std::string_view a, std::string_view b) const {
        return keys_ == Keys::Exact ? a == b : text::equals_ignoring_ascii_case(a, b);
    }
    [[nodiscard]] std::size_t hash_of(std::string_view name) const;
    void rebuild_index();
    void index_insert(std::size_t entry);
    void append(std::string_view name, std::string_view value);

    std::vector<Entry> entries_; // [0, size_) live; the rest kept for reuse
    std::size_t size_ = 0;
    std::vector<std::uint32_t> slots_; // open addressing; 0 empty, else entry + 1
    std::uint64_t present_ = 0;        // filter_bit of every live name, or'ed
    bool long_text_ = false;           // a string of entries_ may have grown long
    Keys keys_ = Keys::IgnoringAsciiCase;
};

} // namespace brenvale::http
