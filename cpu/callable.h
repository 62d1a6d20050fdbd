/*
 * Holds a copy of one callable inside the object itself and hides its type behind a pointer to a
 * static table of four functions: invoke, copy, move and destroy. Construction from a callable
 * builds the target in the storage and sets that pointer. Calls, copies, moves and destruction
 * then go through the table. A null table pointer marks the empty state, and the storage bytes
 * mean nothing while it is null.
 */
#pragma once
// InplaceFunction: a callable object of exactly 64 bytes that stores its target in place.
//
// The CPU core records have fixed layouts that recompiled modules address by offset, and each
// callable member fills a 64-byte slot of them (std::function is 32 bytes here). Targets up to
// 56 bytes fit; larger ones fail to compile. Invoking an empty one throws
// std::bad_function_call, like std::function.

#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

template <typename Signature>
class InplaceFunction;

template <typename R, typename... Args>
class alignas(8) InplaceFunction<R(Args...)> final {
public:
    static constexpr std::size_t kStorage = 56;

    InplaceFunction() noexcept = default;
    InplaceFunction(std::nullptr_t) noexcept {}

    // The constraint drops out when the argument is itself an InplaceFunction of this signature,
    // so a non-const lvalue reaches the copy constructor instead of being wrapped as a target.
    template <typename F, typename D = std::decay_t<F>,
              typename = std::enable_if_t<!std::is_same_v<D, InplaceFunction> &&
                                          std::is_invocable_r_v<R, D&, Args...>>>
    InplaceFunction(F&& f) {
        static_assert(sizeof(D) <= kStorage, "callable target too large for its 64-byte slot");
        static_assert(alignof(D) <= 8, "callable target needs more than 8-byte alignment");
        static_assert(std::is_copy_constructible_v<D>, "callable target must be copyable");
        ::new (static_cast<void*>(storage_)) D(std::forward<F>(f));
        ops_ = &ops_for<D>;
    }

    InplaceFunction(const InplaceFunction& other) {
        if (other.ops_) {
            other.ops_->copy(storage_, other.storage_);
            ops_ = other.ops_;
        }
    }

    // A target whose move constructor throws ends the process here, because the exception cannot
    // leave a noexcept function.
    InplaceFunction(InplaceFunction&& other) noexcept {
        if (other.ops_) {
            other.ops_->move(storage_, other.storage_);
            ops_ = other.ops_;
            // The source's moved-from target is destroyed and the source becomes empty.
            other.reset();
        }
    }

    InplaceFunction& operator=(const InplaceFunction& other) {
        if (this != &other) {
            // The copy is made before the old target is touched, so a throwing copy leaves this
            // object as it was.
            InplaceFunction copy(other);
            *this = std::move(copy);
        }
        return *this;
    }

    InplaceFunction& operator=(InplaceFunction&& other) noexcept {
        // Without this test a self-move would destroy the target and then find nothing to move.
        if (this != &other) {
            reset();
            if (other.ops_) {
                other.ops_->move(storage_, other.storage_);
                ops_ = other.ops_;
                other.reset();
            }
        }
        return *this;
    }

    InplaceFunction& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }

    template <typename F, typename D = std::decay_t<F>,
              typename = std::enable_if_t<!std::is_same_v<D, InplaceFunction> &&
                                          std::is_invocable_r_v<R, D&, Args...>>>
    InplaceFunction& operator=(F&& f) {
        *this = InplaceFunction(std::forward<F>(f));
        return *this;
    }

    ~InplaceFunction() { reset(); }

    explicit operator bool() const noexcept { return ops_ != nullptr; }

    // The const_cast lets a const wrapper run a target whose call operator changes its own state.
    R operator()(Args... args) const {
        if (!ops_) throw std::bad_function_call();
        return ops_->invoke(const_cast<unsigned char*>(storage_), std::forward<Args>(args)...);
    }

private:
    struct Ops {
        R (*invoke)(void*, Args&&...);
        void (*copy)(void* to, const void* from);
        void (*move)(void* to, void* from);
        void (*destroy)(void*);
    };

    // One constant table per target type, with static storage, so copies share the pointer and
    // nothing frees it.
    template <typename D>
    static constexpr Ops ops_for = {
        [](void* p, Args&&... args) -> R {
            return std::invoke(*static_cast<D*>(p), std::forward<Args>(args)...);
        },
        [](void* to, const void* from) { ::new (to) D(*static_cast<const D*>(from)); },
        [](void* to, void* from) { ::new (to) D(std::move(*static_cast<D*>(from))); },
        [](void* p) { static_cast<D*>(p)->~D(); },
    };

    void reset() noexcept {
        if (ops_) {
            ops_->destroy(storage_);
            ops_ = nullptr;
        }
    }

    // Storage at offset 0 and the 8-byte pointer at 56 give 56 + 8 = 64 bytes.
    alignas(8) unsigned char storage_[kStorage] = {};
    const Ops* ops_ = nullptr;
};

static_assert(sizeof(InplaceFunction<bool()>) == 64);
static_assert(sizeof(InplaceFunction<void(int)>) == 64);
static_assert(alignof(InplaceFunction<void(int)>) == 8);
