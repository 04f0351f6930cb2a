#pragma once
// Large objects and sample arrays live at 64-byte boundaries (one cache line,
// and the widest vector loads). An object made with `alignedNew` has its storage
// zeroed before its constructor runs, so a field the constructor leaves alone
// reads 0.

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace platform {

inline constexpr std::size_t kAlignment = 64;

// Uninitialised storage of `bytes` bytes at a 64-byte boundary (at least one
// byte is allocated). Throws std::bad_alloc. Release it with `alignedFree`.
inline void* alignedAlloc(std::size_t bytes) {
    return ::operator new(bytes == 0 ? 1 : bytes, std::align_val_t{kAlignment});
}

inline void alignedFree(void* memory) noexcept {
    if (memory != nullptr) {
        ::operator delete(memory, std::align_val_t{kAlignment});
    }
}

template <class T>
struct AlignedDelete {
    void operator()(T* object) const noexcept {
        if (object != nullptr) {
            object->~T();
            alignedFree(object);
        }
    }
};

template <class T>
using AlignedPtr = std::unique_ptr<T, AlignedDelete<T>>;

// Constructs a T in zeroed 64-byte-aligned storage.
template <class T, class... Args>
AlignedPtr<T> alignedNew(Args&&... args) {
    static_assert(alignof(T) <= kAlignment, "type needs a wider alignment");
    void* storage = alignedAlloc(sizeof(T));
    std::memset(storage, 0, sizeof(T));
    try {
        return AlignedPtr<T>(::new (storage) T(std::forward<Args>(args)...));
    } catch (...) {
        alignedFree(storage);
        throw;
    }
}

// The same, held by a shared pointer for objects that several threads hold.
template <class T, class... Args>
std::shared_ptr<T> alignedShared(Args&&... args) {
    return std::shared_ptr<T>(alignedNew<T>(std::forward<Args>(args)...));
}

template <class T>
struct AlignedArrayDelete {
    void operator()(T* elements) const noexcept { alignedFree(elements); }
};

template <class T>
using AlignedArray = std::unique_ptr<T[], AlignedArrayDelete<T>>;

// `count` zeroed elements of a plain type (samples, slots) at a 64-byte boundary.
template <class T>
AlignedArray<T> alignedArray(std::size_t count) {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "aligned arrays hold plain values");
    static_assert(alignof(T) <= kAlignment, "type needs a wider alignment");
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) {
        throw std::bad_array_new_length();
    }
    void* storage = alignedAlloc(count * sizeof(T));
    std::memset(storage, 0, count * sizeof(T));
    return AlignedArray<T>(static_cast<T*>(storage));
}

}  // namespace platform
