// Small vector with inline storage for the matcher's per-trial state.
//
// The matcher copies its state for every trial; with N or fewer elements a
// copy is a plain copy of the used elements and never touches the heap. Only
// trivially copyable element types are supported.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>

namespace brenvale::regex::detail {

// Holds up to N elements inside the object and moves them to a heap buffer beyond that; data()
// picks the live storage by whether heap_ is set, and element access goes through it. heap_ is
// null exactly while capacity_ is N, a pairing that reserve and the move operations keep. Elements
// move when the vector outgrows its capacity, so pointers and iterators do not survive that.
template <class T, std::size_t N> class SmallVector {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    SmallVector() = default;
    SmallVector(std::size_t count, const T& value) { assign(count, value); }
    SmallVector(const SmallVector& other) { copy_from(other); }
    SmallVector(SmallVector&& other) noexcept { move_from(other); }
    SmallVector& operator=(const SmallVector& other) {
        if (this != &other) {
            // With no elements left, reserve copies none of the old ones into a new buffer before
            // they are overwritten.
            size_ = 0;
            copy_from(other);
        }
        return *this;
    }
    SmallVector& operator=(SmallVector&& other) noexcept {
        if (this != &other) {
            // Back to inline storage first: move_from may fill only inline_, which data() would
            // ignore while heap_ is still set.
            heap_.reset();
            capacity_ = N;
            size_ = 0;
            move_from(other);
        }
        return *this;
    }
    ~SmallVector() = default;

    void assign(std::size_t count, const T& value) {
        size_ = 0;
        reserve(count);
        std::fill_n(data(), count, value);
        size_ = count;
    }
    void push_back(const T& value) {
        // With N = 4 the fifth element moves them to a heap buffer of 8, the ninth to one of 16.
        if (size_ == capacity_) {
            reserve(capacity_ * 2);
        }
        data()[size_++] = value;
    }
    // Needs a non-empty vector: size_ is unsigned and would wrap.
    void pop_back() { --size_; }

    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] bool empty() const { return size_ == 0; }
    [[nodiscard]] T* data() { return heap_ ? heap_.get() : inline_; }
    [[nodiscard]] const T* data() const { return heap_ ? heap_.get() : inline_; }
    [[nodiscard]] T& operator[](std::size_t i) { return data()[i]; }
    [[nodiscard]] const T& operator[](std::size_t i) const { return data()[i]; }
    [[nodiscard]] T* begin() { return data(); }
    [[nodiscard]] T* end() { return data() + size_; }
    [[nodiscard]] const T* begin() const { return data(); }
    [[nodiscard]] const T* end() const { return data() + size_; }

    friend bool operator==(const SmallVector& a, const SmallVector& b) {
        return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    void reserve(std::size_t wanted) {
        if (wanted <= capacity_) {
            return;
        }
        auto grown = std::make_unique_for_overwrite<T[]>(wanted);
        std::copy_n(data(), size_, grown.get());
        heap_ = std::move(grown);
        capacity_ = wanted;
    }
    void copy_from(const SmallVector& other) {
        reserve(other.size_);
        std::copy_n(other.data(), other.size_, data());
        size_ = other.size_;
    }
    void move_from(SmallVector& other) {
        if (other.heap_) {
            heap_ = std::move(other.heap_);
            capacity_ = other.capacity_;
            // Its buffer is gone, so other becomes an empty inline vector that can be filled
            // again.
            other.capacity_ = N;
        } else {
            // No heap buffer means at most N elements, so they fit.
            std::copy_n(other.inline_, other.size_, inline_);
        }
        size_ = other.size_;
        other.size_ = 0;
    }

    T inline_[N];
    std::unique_ptr<T[]> heap_;
    std::size_t capacity_ = N;
    std::size_t size_ = 0;
};

} // namespace brenvale::regex::detail
