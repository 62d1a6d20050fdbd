#pragma once
// TmsBus: the main CPU's view of memory. Recompiled modules read the page tables through the
// core's m_bus pointer, so the order of the fields and the page size are fixed.

#include <cstddef>
#include <cstdint>

/// The board's memory behind the main CPU: one read and one write page pointer for each
/// 4096-word page of the 24-bit word address space; a null page sends the access to the
/// callback (devices, unpaged regions). The board fills the record; the core never changes it.
struct TmsBus {
    static constexpr int kPageBits = 12;
    static constexpr std::uint32_t kPageWords = 1u << kPageBits;
    static constexpr std::uint32_t kPageCount = 4096;

    using ReadFn = std::uint32_t (*)(void* context, std::uint32_t address);
    using WriteFn = void (*)(void* context, std::uint32_t address, std::uint32_t value);

    void* context = nullptr;
    ReadFn read = nullptr;
    WriteFn write = nullptr;
    std::uint32_t* read_page[kPageCount] = {};
    std::uint32_t* write_page[kPageCount] = {};
};

static_assert(sizeof(TmsBus) == 65560);
static_assert(offsetof(TmsBus, context) == 0);
static_assert(offsetof(TmsBus, read) == 8);
static_assert(offsetof(TmsBus, write) == 16);
static_assert(offsetof(TmsBus, read_page) == 24);
static_assert(offsetof(TmsBus, write_page) == 24 + 8 * 4096);
