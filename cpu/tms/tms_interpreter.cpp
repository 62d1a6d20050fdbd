// The interpreter's fast path over pre-decoded code pages (see tms_interpreter_private.h).

#include "cpu/tms/tms_interpreter_private.h"
#include "cpu/tms/tms_ops.h"

#include <algorithm>
#include <cstdint>

using namespace tms_reg;

/// The decoded pages by page number (bits 23-12 of the address), made on first use.
struct TmsDecodeCache {
    tms_interp::DecodedPage* pages[TmsBus::kPageCount];

    TmsDecodeCache() { std::fill(std::begin(pages), std::end(pages), nullptr); }
    ~TmsDecodeCache() {
        for (tms_interp::DecodedPage* page : pages) delete page;
    }
    TmsDecodeCache(const TmsDecodeCache&) = delete;
    TmsDecodeCache& operator=(const TmsDecodeCache&) = delete;
};

namespace tms_interp {

namespace {

[[gnu::noinline]] DecodedPage* make_page(TmsDecodeCache* cache, std::uint32_t index) {
    // Left uninitialised by `new`: every entry is written here once.
    auto* page = new DecodedPage;
    std::fill(std::begin(page->key), std::end(page->key), key_of(0, kUndecoded));
    std::fill(std::begin(page->handler), std::end(page->handler), &tms::illegal);
    page->base = 0;
    cache->pages[index] = page;
    return page;
}

/// Decodes entry `i` from `word`; returns its kind.
[[gnu::noinline]] Kind decode(TmsCore* c, DecodedPage* page, std::size_t i, std::uint32_t word) {
    const Kind kind = kind_of(word, c->hook_filter[i]);
    page->key[i] = key_of(word, kind);
    page->handler[i] = choose_handler(word);
    return kind;
}

/// Whether entry `i`, holding `word` in memory, is plain (decoded again when it is stale).
inline bool plain_entry(TmsCore* c, DecodedPage* page, std::size_t i, std::uint32_t word) {
    const std::uint64_t key = page->key[i];
    if (key == word) return true;
    if (static_cast<std::uint32_t>(key) == word && key != key_of(word, kUndecoded)) return false;
    return decode(c, page, i, word) == kPlain;
}

/// The index in the page at `base` at which a run of plain words from index `i` must stop for
/// a look: the repeat's wrap at RE + 1 when it lies ahead in this page, else the page's end.
/// Plain words change neither ST.RM nor RE and only step the index, so it holds across them.
std::size_t stop_index(TmsCore* c, std::uint32_t base, std::size_t i) {
    if (tms::st(c) & tms::ST_RM) {
        const std::uint32_t wrap = tms::ru(c, RE) + 1 - base;
        if (wrap < TmsBus::kPageWords && wrap >= i) return wrap;
    }
    return TmsBus::kPageWords;
}

}  // namespace

bool run_decoded(TmsCore* c) {
    if (!c->decode_cache) [[unlikely]]
        c->decode_cache = new TmsDecodeCache;
    // The program counter is page->base + i, with i the index in the page of the latest fetch;
    // the page is looked up again only when i leaves it. The cycles left are limit - i: each
    // plain word uses one. `stop` is the first index at which a run of plain words must stop
    // for a look (the cycles' end, the repeat's wrap or the page's end), so that plain words
    // need no test of their own.
    DecodedPage* page = nullptr;
    const std::uint32_t* words = nullptr;
    std::size_t i = 0, stop = 0, limit = 0;
    // Continues at `pc` with `m_icount` (> 0) in the record: looks up its page unless it is
    // the current one; false when it is not paged (`m_pc` then holds `pc`).
    const auto go_to = [&](std::uint32_t pc) {
        i = pc - (page ? page->base : ~pc & ~0xFFFu);
        if (i > 0xFFF) {
            const std::uint32_t index = (pc >> 12) & 0xFFF;
            words = c->m_bus->read_page[index];
            if (!words) [[unlikely]] {
                c->m_pc = pc;
                return false;
            }
            TmsDecodeCache* cache = c->decode_cache;
            page = cache->pages[index];
            if (!page) [[unlikely]]
                page = make_page(cache, index);
            page->base = pc & ~0xFFFu;
            i = pc & 0xFFF;
        }
        limit = i + static_cast<std::size_t>(c->m_icount);
        stop = std::min(stop_index(c, page->base, i), limit);
        return true;
    };
    const auto sync = [&](std::uint32_t next) {
        c->m_pc = page->base + static_cast<std::uint32_t>(i) + next;
        c->m_icount = static_cast<std::int32_t>(limit - i - next);
    };
    if (!go_to(c->m_pc)) return false;
    for (;;) {
        // The slice's end, then the repeat's wrap (before the hooks, as in the full pass), then
        // the page's end.
        if (i == stop) [[unlikely]] {
            if (i == limit) {
                sync(0);
                return true;
            }
            if (i != TmsBus::kPageWords && tms::repeat_again(c)) {
                // Another pass: a jump to RS that needs neither the program counter nor the
                // cycle count in the record. The stop stays at the wrap unless RS lies beyond.
                const std::size_t to = tms::ru(c, RS) - page->base;
                if (to <= stop) {
                    limit = limit - i + to;
                    i = to;
                    stop = std::min(stop, limit);
                    continue;
                }
                sync(0);
                c->m_pc = tms::ru(c, RS);
            } else {
                sync(0);
                if (i != TmsBus::kPageWords) {
                    tms::end_repeat(c);
                    if (c->m_icount <= 0) return true;
                }
            }
            if (!go_to(c->m_pc)) return false;
            continue;
        }
        const std::uint32_t word = words[i];
        if (page->key[i] == word) [[likely]] {
            page->handler[i](c, word);
            ++i;
            continue;
        }
        // Entries at offsets with a hook are never plain (refilter_hooks keeps them so).
        if (c->hook_filter[i]) [[unlikely]]
            break;
        // Keeps the compiler from preparing the cases below inside the run of plain words.
        asm volatile("" ::: "memory");
        const std::uint64_t key = page->key[i];
        if (key == key_of(word, kMemory)) {
            // A bus callback sees the record as the full pass leaves it; the run goes on unless
            // the callback moved the program counter or the cycle count.
            const std::uint32_t pc = page->base + static_cast<std::uint32_t>(i) + 1;
            const auto left = static_cast<std::int32_t>(limit - i - 1);
            c->m_pc = pc;
            c->m_icount = left;
            page->handler[i](c, word);
            if (c->m_pc == pc && c->m_icount == left) [[likely]] {
                ++i;
                continue;
            }
        } else if (key == key_of(word, kDelayed) && i + 3 < TmsBus::kPageWords &&
                   c->delay_depth < tms::kMaxDelayDepth &&
                   plain_entry(c, page, i + 1, words[i + 1]) &&
                   plain_entry(c, page, i + 2, words[i + 2]) &&
                   plain_entry(c, page, i + 3, words[i + 3])) {
            // The slots run as the delay-slot runner runs them (no hook, repeat wrap or cycle
            // end between them). Plain words look at no interrupt, so the runner's holding them
            // back (m_delayed) needs only its end here.
            c->m_pc = page->base + static_cast<std::uint32_t>(i) + 1;
            std::uint32_t to;
            const bool taken = tms::delayed_decide(c, word, &to);
            page->handler[i + 1](c, words[i + 1]);
            page->handler[i + 2](c, words[i + 2]);
            page->handler[i + 3](c, words[i + 3]);
            if (taken)
                c->m_pc = to;
            else
                c->m_pc += 3;
            c->m_icount = static_cast<std::int32_t>(limit - i - 4);
            tms::end_delay_slots(c);
        } else {
            // A word not yet decoded (or changed since), or one that runs in the record.
            if (static_cast<std::uint32_t>(key) != word || key == key_of(word, kUndecoded)) {
                decode(c, page, i, word);
                continue;
            }
            sync(1);
            page->handler[i](c, word);
        }
        if (c->m_icount <= 0) return true;
        // Only the LOPOWER instruction sets the mode; its fetch charge is the full pass's.
        if (c->m_is_lopower) return false;
        if (!go_to(c->m_pc)) return false;
    }
    sync(0);
    return false;
}

void refilter_hooks(TmsCore* c, const std::uint8_t* before) {
    if (!c->decode_cache) return;
    for (DecodedPage* page : c->decode_cache->pages) {
        if (!page) continue;
        for (std::size_t i = 0; i < TmsBus::kPageWords; ++i) {
            if (before[i] != c->hook_filter[i]) page->key[i] = key_of(0, kUndecoded);
        }
    }
}

void release_decode_cache(TmsCore* c) {
    delete c->decode_cache;
    c->decode_cache = nullptr;
}

}  // namespace tms_interp
