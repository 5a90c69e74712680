#include "http/header_map.hpp"

#include "text/ascii.hpp"
#include "text/siphash.hpp"

#include <array>
#include <cstring>

namespace brenvale::http {

namespace {
constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);
// Strings that grew past this are freed before their array is pooled.
constexpr std::size_t kLongestKept = 1024;

// The entry arrays that this thread's emptied maps gave back. A server
// thread serves one request at a time, so a few arrays serve all its
// connections; an idle connection holds none, and the next request on the
// thread fills an array whose entries and strings are still in the caches,
// where each connection's own would be cold by its next request.
class KeptEntries {
public:
    using Entries = std::vector<HeaderMap::Entry>;

    KeptEntries() = default;
    KeptEntries(const KeptEntries&) = delete;
    KeptEntries& operator=(const KeptEntries&) = delete;
    ~KeptEntries() { alive_ = false; }

    void take(Entries& into) {
        if (alive_ && count_ > 0)
            into.swap(arrays_[--count_]);
    }
    // Takes the array, leaving `from` empty, unless the pool is full (or
    // gone, at the thread's exit) or the array is large. A string that a
    // long header grew is freed first: the pool holds at most a few
    // kilobytes an array, however long the heads it has served.
    // `long_text`: some string of the array may have grown past
    // kLongestKept; without it the strings are not looked at. True when the
    // array was taken.
    bool give(Entries& from, bool long_text) {
        if (!alive_ || count_ == arrays_.size() || from.size() > kLargest)
            return false;
        if (long_text)
            for (HeaderMap::Entry& e : from) {
                if (e.name.capacity() > kLongestKept)
                    std::string().swap(e.name);
                if (e.value.capacity() > kLongestKept)
                    std::string().swap(e.value);
            }
        arrays_[count_++].swap(from);
        return true;
    }

private:
    // The maps of a request and its answer, a few times over: more are
    // seldom empty at once on one thread.
    static constexpr std::size_t kLargest = 32;
    std::array<Entries, 16> arrays_;
    std::size_t count_ = 0;
    bool alive_ = true;
};

thread_local KeptEntries kept_entries;

// to = from, without std::string::assign's general path: entries are
// refilled request after request, and their strings nearly always have the
// room already. memmove, as `from` may be a piece of `to` itself. True when
// `to` is now longer than a pooled string may be.
bool set_text(std::string& to, std::string_view from) {
    // The size handed to the callback is not used: when the string grows,
    // GCC 12's library hands it the grown capacity, not the size asked for.
    to.resize_and_overwrite(from.size(), [from](char* out, std::size_t) {
        if (!from.empty()) // an empty view may have no data at all
            std::memmove(out, from.data(), from.size());
        return from.size();
    });
    return to.capacity() > kLongestKept;
}

} // namespace

std::size_t HeaderMap::hash_of(std::string_view name) const {
    return keys_ == Keys::Exact ? text::keyed_hash(name) : text::keyed_hash_ignoring_ascii_case(name);
}

std::size_t HeaderMap::find_index(std::string_view name, std::size_t* free_slot) const {
    if (slots_.empty()) {
        if (keys_ == Keys::Exact) {
            for (std::size_t i = 0; i < size_; ++i)
                if (entries_[i].name == name)
                    return i;
        } else {
            for (std::size_t i = 0; i < size_; ++i)
                if (text::equals_ignoring_ascii_case(entries_[i].name, name))
                    return i;
        }
        return kNotFound;
    }
    std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash_of(name) & mask;; slot = (slot + 1) & mask) {
        std::uint32_t v = slots_[slot];
        if (v == 0) {
            if (free_slot)
                *free_slot = slot; // where index_insert would put the name
            return kNotFound;
        }
        if (same_name(entries_[v - 1].name, name))
            return v - 1;
    }
}

void HeaderMap::index_insert(std::size_t entry) {
    std::size_t mask = slots_.size() - 1;
    std::size_t slot = hash_of(entries_[entry].name) & mask;
    while (slots_[slot] != 0)
        slot = (slot + 1) & mask;
    slots_[slot] = static_cast<std::uint32_t>(entry + 1);
}

void HeaderMap::rebuild_index() {
    std::size_t capacity = 16;
    while (capacity < size_ * 2)
        capacity *= 2;
    slots_.assign(capacity, 0);
    for (std::size_t i = 0; i < size_; ++i)
        index_insert(i);
}

void HeaderMap::insert_or_assign(std::string_view name, std::string_view value) {
    if ((present_ & filter_bit(name)) == 0) {
        // Not present: no search needed.
        append(name, value);
        if (!slots_.empty() && size_ * 2 <= slots_.size())
            index_insert(size_ - 1);
        else if (size_ > kLinearLimit)
            rebuild_index();
        return;
    }
    std::size_t free_slot = kNotFound;
    if (std::size_t i = find_index(name, &free_slot); i != kNotFound) {
        const bool long_name = set_text(entries_[i].name, name);
        long_text_ = set_text(entries_[i].value, value) || long_name || long_text_;
        return;
    }
    append(name, value);
    if (!slots_.empty() && size_ * 2 <= slots_.size())
        slots_[free_slot] = static_cast<std::uint32_t>(size_); // the new entry's index + 1, without hashing again
    else if (size_ > kLinearLimit)
        rebuild_index();
}

void HeaderMap::append(std::string_view name, std::string_view value) {
    if (entries_.empty())
        kept_entries.take(entries_);
    if (size_ < entries_.size()) {
        const bool long_name = set_text(entries_[size_].name, name);
        long_text_ = set_text(entries_[size_].value, value) || long_name || long_text_;
    } else {
        entries_.push_back(Entry{std::string(name), std::string(value)});
        long_text_ |= name.size() > kLongestKept || value.size() > kLongestKept;
    }
    ++size_;
    present_ |= filter_bit(name);
}

const std::string* HeaderMap::find_listed(std::string_view name) const {
    std::size_t i = find_index(name);
    return i == kNotFound ? nullptr : &entries_[i].value;
}

void HeaderMap::clear() {
    size_ = 0;
    present_ = 0;
    slots_.clear();
}

void HeaderMap::give_back() {
    clear();
    if (!entries_.empty() && kept_entries.give(entries_, long_text_))
        long_text_ = false;
}

} // namespace brenvale::http
