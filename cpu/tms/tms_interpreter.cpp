// The interpreter's fast path over pre-decoded code pages (see tms_interpreter_private.h).

#include "cpu/tms/tms_interpreter_private.h"
#include "cpu/tms/tms_ops.h"
#include "cpu/tms/tms_step_private.h"

#include <algorithm>
#include <cstdint>

using namespace tms_reg;

/// The decoded pages by page number (bits 23-12 of the address), made on first use, in groups
/// of 64 so that a slice's first run clears 64 pointers for the few pages it reaches.
struct TmsDecodeCache {
    static constexpr std::uint32_t kGroupPages = 64;
    using Group = tms_interp::DecodedPage* [kGroupPages];
    Group* groups[TmsBus::kPageCount / kGroupPages];

    TmsDecodeCache() { std::fill(std::begin(groups), std::end(groups), nullptr); }
    ~TmsDecodeCache() {
        for (Group* group : groups) {
            if (!group) continue;
            for (tms_interp::DecodedPage* page : *group) delete page;
            delete[] group;
        }
    }
    TmsDecodeCache(const TmsDecodeCache&) = delete;
    TmsDecodeCache& operator=(const TmsDecodeCache&) = delete;

    /// The page of number `index`, null while it has none.
    tms_interp::DecodedPage* page(std::uint32_t index) const {
        const Group* group = groups[index / kGroupPages];
        return group ? (*group)[index % kGroupPages] : nullptr;
    }
};

namespace tms_interp {

namespace {

[[gnu::noinline]] DecodedPage* make_page(TmsDecodeCache* cache, std::uint32_t index) {
    // Left uninitialised by `new`: every key is written here once, and a handler is read only
    // where its key holds a word, once decoding has written both.
    auto* page = new DecodedPage;
    std::fill(std::begin(page->key), std::end(page->key), key_of(0, kUndecoded));
    page->base = 0;
    TmsDecodeCache::Group*& group = cache->groups[index / TmsDecodeCache::kGroupPages];
    if (!group) group = new TmsDecodeCache::Group[1]();
    (*group)[index % TmsDecodeCache::kGroupPages] = page;
    return page;
}

/// The difference between the key of an entry of `kind` and the word it holds.
constexpr std::uint64_t kind_bits(Kind kind) {
    return std::uint64_t{kind} << 32;
}

/// The bit of the key of the entry at a run's stop (see run_decoded): with it the key matches
/// no word. It lies above the kinds, and decoding keeps it.
constexpr std::uint64_t kStopMark = std::uint64_t{1} << 63;

/// Writes entry `i` for `word` as `kind`, keeping its stop mark.
void set_entry(DecodedPage* page, std::size_t i, std::uint32_t word, Kind kind) {
    page->key[i] = key_of(word, kind) | (page->key[i] & kStopMark);
    page->handler[i] = choose_handler(word);
}

/// The kind of entry `i`, holding `word` in memory; decoded again when it is stale (never as
/// kDelayedPlain: a delayed branch in a delay slot runs through its handler).
Kind slot_kind(TmsCore* c, DecodedPage* page, std::size_t i, std::uint32_t word) {
    const std::uint64_t d = (page->key[i] & ~kStopMark) - word;
    if (static_cast<std::uint32_t>(d) == 0 && d != kind_bits(kUndecoded))
        return static_cast<Kind>(d >> 32);
    const Kind kind = kind_of(word, c->hook_filter[i]);
    set_entry(page, i, word, kind);
    return kind;
}

/// Decodes entry `i` of the page whose words are `words` from `word`: a delayed branch whose
/// three slots lie in the page and are plain (their entries decoded again where stale) is
/// kDelayedPlain.
[[gnu::noinline]] void decode(TmsCore* c, DecodedPage* page, const std::uint32_t* words,
                              std::size_t i, std::uint32_t word) {
    Kind kind = kind_of(word, c->hook_filter[i]);
    if (kind == kDelayed && i + 3 < TmsBus::kPageWords &&
        slot_kind(c, page, i + 1, words[i + 1]) == kPlain &&
        slot_kind(c, page, i + 2, words[i + 2]) == kPlain &&
        slot_kind(c, page, i + 3, words[i + 3]) == kPlain)
        kind = kDelayedPlain;
    set_entry(page, i, word, kind);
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

/// Word `i + k` of `words`, zero-extended, loaded straight into the register of a handler's
/// word argument: the key compare and the handler call then share it without a copy, and the
/// compiler keeps no address of it across the calls.
template <std::size_t k = 0>
[[gnu::always_inline]] inline std::uint64_t fetch(const std::uint32_t* words, std::size_t i) {
#if defined(__x86_64__)
    std::uint64_t word;
    // The whole page as the memory read, so that the load stays after every store into it.
    asm("movl %c4(%1,%2,4), %k0"
        : "=S"(word)
        : "r"(words), "r"(i),
          "m"(*reinterpret_cast<const std::uint32_t(*)[TmsBus::kPageWords]>(words)), "i"(4 * k));
    return word;
#else
    return words[i + k];
#endif
}

/// Whether `keys[i]` equals `key`: one compare with the entry in memory, which the compiler
/// would otherwise load into a register of its own and copy the word out of.
[[gnu::always_inline]] inline bool key_is(const std::uint64_t* keys, std::size_t i,
                                          std::uint64_t key) {
#if defined(__x86_64__)
    bool equal;
    // The whole page's keys as the memory read, as in fetch.
    asm("cmpq %[key], (%[keys],%[i],8)"
        : "=@ccz"(equal)
        : [key] "r"(key), [keys] "r"(keys), [i] "r"(i),
          "m"(*reinterpret_cast<const std::uint64_t(*)[TmsBus::kPageWords]>(keys)));
    return equal;
#else
    return keys[i] == key;
#endif
}

/// The one entry of a run whose key carries the stop mark; the mark is taken off again when
/// the run ends. Setting it again takes it off the entry before, which board code that ran in
/// between may have decoded again or reset.
class StopMark {
public:
    StopMark() = default;
    ~StopMark() { clear(); }
    StopMark(const StopMark&) = delete;
    StopMark& operator=(const StopMark&) = delete;

    void set(std::uint64_t* key) {
        clear();
        marked_ = key;
        *key |= kStopMark;
    }

private:
    void clear() { *marked_ &= ~kStopMark; }

    // Until the first mark, a key of no page, so that clearing needs no test.
    std::uint64_t none_ = 0;
    std::uint64_t* marked_ = &none_;
};

/// Where a run's stop is a repeat wrap that it takes without a further look: the stop's index
/// (`at`, kPageWords where the stop is not such a wrap) and RS's. That is where the cycles go
/// on past the wrap and RS lies in the page at or before it: plain words change neither RS nor
/// RE, and every other step sets the stop again.
struct KnownWrap {
    std::size_t at;
    std::size_t to;
};

/// The stop of a run from index `i` of `page` whose cycles end at index `end`, its mark set:
/// the cycles' end, the repeat's wrap (left in `*wrap`, kPageWords when there is none ahead in
/// the page) or the page's last word. (A function of its own: the compiler keeps the run's
/// index in memory where a lambda of the run sets it.)
[[gnu::always_inline]] inline std::size_t place_stop(TmsCore* c, DecodedPage* page, std::size_t i,
                                                     std::size_t end, std::size_t* wrap,
                                                     KnownWrap* known, StopMark* mark) {
    *wrap = stop_index(c, page->base, i);
    const std::size_t stop = std::min({*wrap, std::size_t{TmsBus::kPageWords - 1}, end});
    mark->set(&page->key[stop]);
    const std::size_t to = tms::ru(c, RS) - page->base;
    known->at = stop == *wrap && stop < end && to <= stop ? stop : TmsBus::kPageWords;
    known->to = to;
    return stop;
}

/// The fast path's run record in the core while the run lasts.
class LiveRunScope {
public:
    LiveRunScope(TmsCore* c, TmsLiveRun* run) : c_(c), before_(c->live_run) { c->live_run = run; }
    ~LiveRunScope() { c_->live_run = before_; }
    LiveRunScope(const LiveRunScope&) = delete;
    LiveRunScope& operator=(const LiveRunScope&) = delete;

private:
    TmsCore* c_;
    TmsLiveRun* before_;
};

/// How the hook step of a run ended: as a run ends, or with the run to go on at `m_pc`.
enum class HookEnd { kSliceOver, kFullPass, kAfterHook, kGoOn };

/// The hook step of the pass at `m_pc`, with the record as the full pass has it there: the hook
/// takes the pass over, or declines and the word at `m_pc` runs as the full pass runs it (fetched
/// through the bus: a hook is the board's code and may move the program counter, change code or
/// the page tables). The full pass takes over where a hook turned on a switch that keeps the
/// fast path off.
[[gnu::noinline]] HookEnd hook_step(TmsCore* c) {
    const bool took = tms_detail::run_hook(c);
    const bool off = c->trace_on || c->blocks_on || c->stop_on_missing || c->m_is_lopower;
    if (took) {
        if (c->m_icount <= 0) return HookEnd::kSliceOver;
        return off ? HookEnd::kFullPass : HookEnd::kGoOn;
    }
    if (off) return HookEnd::kAfterHook;
    tms_detail::fetch_and_run(c);
    if (c->m_icount <= 0) return HookEnd::kSliceOver;
    return c->m_is_lopower ? HookEnd::kFullPass : HookEnd::kGoOn;
}

}  // namespace

RunEnd run_decoded(TmsCore* c) {
    if (!c->decode_cache) [[unlikely]]
        c->decode_cache = new TmsDecodeCache;
    // The program counter is page->base + i, with i the index in the page of the latest fetch;
    // the page is looked up again only when i leaves it. The cycles left are limit - i: each
    // plain word uses one. `stop` is the first index at which a run of plain words must stop
    // for a look: the cycles' end, the repeat's wrap (`wrap`, kPageWords when there is none
    // ahead in the page) or the page's last word, which the fetch after it would leave. Its
    // entry carries the stop mark, so that it matches no word: a plain word needs no test of
    // its own, not even of its index.
    DecodedPage* page = nullptr;
    const std::uint32_t* words = nullptr;
    std::size_t i = 0, stop = 0, wrap = 0;
    KnownWrap known{TmsBus::kPageWords, 0};
    // Only the stops and the words that are not plain look at the limit: kept out of the
    // registers that the run of plain words needs, in the record of the run that a bus callback
    // of a memory word reads. The index there is the latest memory word's; every other step
    // that may reach a callback sets it to kNoIndex first.
    TmsLiveRun live{0, TmsLiveRun::kNoIndex, 0, 0};
    volatile std::size_t& limit = live.limit;
    const LiveRunScope scope(c, &live);
    StopMark mark;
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
            page = cache->page(index);
            if (!page) [[unlikely]]
                page = make_page(cache, index);
            page->base = pc & ~0xFFFu;
            live.base = page->base;
            i = pc & 0xFFF;
        }
        const std::size_t end = i + static_cast<std::size_t>(c->m_icount);
        limit = end;
        stop = place_stop(c, page, i, end, &wrap, &known, &mark);
        return true;
    };
    const auto sync = [&](std::uint32_t next) {
        c->m_pc = page->base + static_cast<std::uint32_t>(i) + next;
        c->m_icount = static_cast<std::int32_t>(limit - i - next);
    };
    // The difference of a memory word's key, made opaque so that the compiler keeps it in a
    // register of the loop rather than forming it at each memory word.
    std::uint64_t memory_bits = kind_bits(kMemory);
    asm("" : "+r"(memory_bits));
    if (!go_to(c->m_pc)) return RunEnd::kFullPass;
    for (;;) {
        const std::uint64_t fetched = fetch(words, i);
        if (key_is(page->key, i, fetched)) [[likely]] {
            page->handler[i](c, static_cast<std::uint32_t>(fetched));
            ++i;
            continue;
        }
        if (key_is(page->key, i, fetched + memory_bits)) [[likely]] {
            // A bus callback sees the record as the full pass leaves it (before_callback writes
            // it from `live`); the run goes on unless the callback moved the program counter or
            // the cycle count. A handler that reached no callback left the record alone.
            live.index = static_cast<std::uint32_t>(i);
            page->handler[i](c, static_cast<std::uint32_t>(fetched));
            ++i;
            if (!live.synced) [[likely]]
                continue;
            live.synced = 0;
            if (c->m_pc == page->base + static_cast<std::uint32_t>(i) &&
                c->m_icount == static_cast<std::int32_t>(limit - i)) {
                // The board's code ran: the mark is set again.
                stop = place_stop(c, page, i, limit, &wrap, &known, &mark);
                continue;
            }
        } else if (i == stop) [[unlikely]] {
            // The slice's end, then the repeat's wrap (before the hooks, as in the full pass),
            // then the page's last word. Only the end of a repeat that RPTS began may reach a
            // callback here (with the interrupt it held back).
            const std::size_t end = limit;
            bool again;
            if (i == known.at) [[likely]] {
                // Another pass, as below, with what it needs known.
                again = tms::repeat_again(c);
                if (again) [[likely]] {
                    const std::size_t moved = end - i + known.to;
                    limit = moved;
                    i = known.to;
                    if (moved <= stop) {
                        // The cycles end before the wrap, or at it.
                        stop = moved;
                        known.at = TmsBus::kPageWords;
                        mark.set(&page->key[stop]);
                    }
                    continue;
                }
            } else {
                if (i == end) {
                    sync(0);
                    return RunEnd::kSliceOver;
                }
                if (i != wrap) {
                    // A plain word runs here, then the run goes on in the next page; a word of
                    // any other kind runs in the full pass. A word not yet decoded, or changed
                    // since, is decoded first (its entry keeps the mark).
                    const std::uint64_t kind = (page->key[i] & ~kStopMark) - fetched;
                    if (kind != kind_bits(kPlain)) {
                        if (static_cast<std::uint32_t>(kind) != 0 ||
                            kind == kind_bits(kUndecoded)) {
                            decode(c, page, words, i, static_cast<std::uint32_t>(fetched));
                            continue;
                        }
                        sync(0);
                        return RunEnd::kFullPass;
                    }
                    page->handler[i](c, static_cast<std::uint32_t>(fetched));
                    ++i;
                    sync(0);
                    if (c->m_icount <= 0) return RunEnd::kSliceOver;
                    if (!go_to(c->m_pc)) return RunEnd::kFullPass;
                    continue;
                }
                again = tms::repeat_again(c);
                if (again) {
                    // Another pass: a jump to RS that needs neither the program counter nor
                    // the cycle count in the record. The stop stays at the wrap unless RS lies
                    // beyond, or the cycles end before it.
                    const std::size_t to = tms::ru(c, RS) - page->base;
                    if (to <= i) {
                        const std::size_t moved = end - i + to;
                        limit = moved;
                        i = to;
                        if (moved < stop) {
                            stop = moved;
                            mark.set(&page->key[stop]);
                        }
                        continue;
                    }
                    sync(0);
                    c->m_pc = page->base + static_cast<std::uint32_t>(to);
                    if (!go_to(c->m_pc)) return RunEnd::kFullPass;
                    continue;
                }
            }
            if (!(c->m_delayed && c->m_irq_pending)) {
                // The repeat's end with no interrupt that RPTS held back: it only turns the
                // repeat off, so the run goes on.
                tms::end_repeat(c);
                stop = place_stop(c, page, i, end, &wrap, &known, &mark);
                continue;
            } else {
                live.index = TmsLiveRun::kNoIndex;
                sync(0);
                tms::end_repeat(c);
                if (c->m_icount <= 0) return RunEnd::kSliceOver;
            }
            if (!go_to(c->m_pc)) return RunEnd::kFullPass;
            continue;
        } else {
            // Keeps the compiler from preparing the cases below inside the run of plain words.
            asm volatile("" ::: "memory");
            // The word again, so that the run of plain words keeps no copy of it.
            const std::uint64_t refetched = fetch(words, i);
            const auto word = static_cast<std::uint32_t>(refetched);
            live.index = TmsLiveRun::kNoIndex;
            const std::uint64_t kind = page->key[i] - refetched;
            if (kind == kind_bits(kRepeatBlock) && limit - i > 4) {
                // RPTB with cycles left after its own four: the full pass's steps but for the
                // record, which nothing here looks at.
                const std::size_t next = i + 1;
                tms::start_repeat_block(c, word, page->base + static_cast<std::uint32_t>(next));
                const std::size_t end = limit - 3;
                limit = end;
                i = next;
                stop = place_stop(c, page, i, end, &wrap, &known, &mark);
                continue;
            } else if (kind == kind_bits(kDelayedPlain) && c->delay_depth < tms::kMaxDelayDepth) {
                // The slots' entries still plain: one compare each, as for a plain word (the
                // stop may lie among them, its mark then set aside: the slots run as one step).
                if (!key_is(page->key, i + 1, fetch<1>(words, i)) ||
                    !key_is(page->key, i + 2, fetch<2>(words, i)) ||
                    !key_is(page->key, i + 3, fetch<3>(words, i))) [[unlikely]] {
                    if (stop - i - 1 >= 3 ||
                        (page->key[i + 1] & ~kStopMark) != fetch<1>(words, i) ||
                        (page->key[i + 2] & ~kStopMark) != fetch<2>(words, i) ||
                        (page->key[i + 3] & ~kStopMark) != fetch<3>(words, i)) {
                        decode(c, page, words, i, word);
                        continue;
                    }
                }
                // The slots run as the delay-slot runner runs them (no hook, repeat wrap or
                // cycle end between them). Plain words look at no interrupt, so the runner's
                // holding them back (m_delayed) needs only its end here.
                const std::uint32_t pc = page->base + static_cast<std::uint32_t>(i) + 1;
                c->m_pc = pc;
                std::uint32_t to;
                const bool taken = tms::delayed_decide(c, word, &to);
                page->handler[i + 1](c, static_cast<std::uint32_t>(fetch<1>(words, i)));
                page->handler[i + 2](c, static_cast<std::uint32_t>(fetch<2>(words, i)));
                page->handler[i + 3](c, static_cast<std::uint32_t>(fetch<3>(words, i)));
                const std::uint32_t next = taken ? to : pc + 3;
                const auto left = static_cast<std::int32_t>(limit - i - 4);
                if (!c->m_irq_pending && left > 0) [[likely]] {
                    // Within the page the run goes on at the branch's end.
                    c->m_delayed = 0;
                    const std::size_t at = next - page->base;
                    if (at < TmsBus::kPageWords) {
                        i = at;
                        const std::size_t end = at + static_cast<std::size_t>(left);
                        limit = end;
                        stop = place_stop(c, page, i, end, &wrap, &known, &mark);
                        continue;
                    }
                }
                c->m_pc = next;
                c->m_icount = left;
                tms::end_delay_slots(c);
            } else {
                if (kind != kind_bits(kOther) && kind != kind_bits(kDelayed) &&
                    kind != kind_bits(kDelayedPlain) && kind != kind_bits(kRepeatBlock)) {
                    // A word not yet decoded, or changed since.
                    decode(c, page, words, i, word);
                    continue;
                }
                // Entries at offsets with a hook are never plain (refilter_hooks keeps them so).
                if (c->hook_filter[i]) [[unlikely]] {
                    sync(0);
                    switch (hook_step(c)) {
                        case HookEnd::kSliceOver:
                            return RunEnd::kSliceOver;
                        case HookEnd::kFullPass:
                            return RunEnd::kFullPass;
                        case HookEnd::kAfterHook:
                            return RunEnd::kAfterHook;
                        case HookEnd::kGoOn:
                            break;
                    }
                    if (!go_to(c->m_pc)) return RunEnd::kFullPass;
                    continue;
                }
                sync(1);
                page->handler[i](c, word);
            }
        }
        if (c->m_icount <= 0) return RunEnd::kSliceOver;
        // Only the LOPOWER instruction sets the mode; its fetch charge is the full pass's.
        if (c->m_is_lopower) return RunEnd::kFullPass;
        if (!go_to(c->m_pc)) return RunEnd::kFullPass;
    }
}

void refilter_hooks(TmsCore* c, const std::uint8_t* before) {
    if (!c->decode_cache) return;
    for (std::uint32_t index = 0; index < TmsBus::kPageCount; ++index) {
        DecodedPage* page = c->decode_cache->page(index);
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
