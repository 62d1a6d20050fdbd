#pragma once
// The growable array both CPU cores keep in their records where module code may read it: three
// pointers (first element, one past the last, end of the storage), the form the layout texts
// name. The owner calls release(); nothing is freed on destruction, so the records stay plain.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

/// A three-pointer array of trivially copyable elements. Out of memory ends the process: a core
/// cannot go on without its records, and no caller could do anything sensible with the error.
template <typename T>
struct CoreArray {
    static_assert(std::is_trivially_copyable_v<T>);

    T* first = nullptr;
    T* last = nullptr;
    T* capacity_end = nullptr;

    std::size_t size() const { return static_cast<std::size_t>(last - first); }
    bool empty() const { return first == last; }
    T* data() const { return first; }
    T& operator[](std::size_t i) { return first[i]; }
    const T& operator[](std::size_t i) const { return first[i]; }
    T* begin() { return first; }
    T* end() { return last; }
    const T* begin() const { return first; }
    const T* end() const { return last; }

    void reserve(std::size_t n) {
        if (n <= static_cast<std::size_t>(capacity_end - first)) return;
        if (n > SIZE_MAX / sizeof(T)) std::abort();
        const std::size_t count = size();
        T* grown = static_cast<T*>(std::realloc(static_cast<void*>(first), n * sizeof(T)));
        if (!grown) std::abort();
        first = grown;
        last = grown + count;
        capacity_end = grown + n;
    }
    void push_back(const T& value) {
        if (last == capacity_end) reserve(size() < 8 ? 16 : size() * 2);
        std::memcpy(static_cast<void*>(last), &value, sizeof(T));
        ++last;
    }
    /// Sets the size to n; the elements from the old size on become `fill`.
    void resize(std::size_t n, const T& fill) {
        // Copies of the value and the bounds, so the stores cannot change them.
        const T value = fill;
        reserve(n);
        T* p = last;
        T* const end = first + n;
        for (; end - p >= 4; p += 4) {
            std::memcpy(static_cast<void*>(p), &value, sizeof(T));
            std::memcpy(static_cast<void*>(p + 1), &value, sizeof(T));
            std::memcpy(static_cast<void*>(p + 2), &value, sizeof(T));
            std::memcpy(static_cast<void*>(p + 3), &value, sizeof(T));
        }
        for (; p < end; ++p) std::memcpy(static_cast<void*>(p), &value, sizeof(T));
        last = end;
    }
    /// Sets the size to n; the elements from the old size on are left unwritten (the owner
    /// writes each before it reads it).
    void resize_unwritten(std::size_t n) {
        reserve(n);
        last = first + n;
    }
    /// Sets the size to n, every element zero.
    void assign_zero(std::size_t n) {
        reserve(n);
        last = first + n;
        if (n) std::memset(static_cast<void*>(first), 0, n * sizeof(T));
    }
    void clear() { last = first; }
    void release() {
        std::free(static_cast<void*>(first));
        first = last = capacity_end = nullptr;
    }
};

static_assert(sizeof(CoreArray<std::uint8_t>) == 24);
