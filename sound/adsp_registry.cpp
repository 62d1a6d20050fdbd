// The process-wide registry of the modules' sound tables, the two block lookups, the layout
// fingerprint, and the recording mode that keeps blocks across flushes.

#include "sound/adsp_core.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// Links the modules' block tables into one list and answers two questions from hash maps built
// over it: which compiled block starts at an address, and which one covers it. A candidate counts
// only if its expected words equal the request's copy, so a request for changed code gets null.
// Registration just marks the maps dirty, and the next lookup rebuilds them under the same lock.
// The rest copies a core's block records into a saved list and later retranslates what is
// reachable from those that still match program memory, optionally adding starts found by scanning
// that memory.
constexpr std::uint32_t kNoRecord = 0xFFFFFFFF;

// The maps are rebuilt lazily after a registration. Registration happens before any sound code
// runs, but two boards (the game's and the interpolation's twin) may make their first lookups on
// two threads at once, so the rebuild and the walks hold the lock. Lookups happen only when a
// block record is made, never per instruction.
struct SoundRegistry {
    std::mutex lock;
    ModuleBlockTable* head = nullptr;
    bool dirty = true;
    // One start can have several blocks that differ in length, words or loop ends.
    std::unordered_map<std::uint32_t, std::vector<const AdspModuleBlock*>> by_start;
    // One entry per covered word, paired with its offset: a 3-word block at 0x100 is listed under
    // 0x100, 0x101 and 0x102 with offsets 0, 1 and 2.
    std::unordered_map<std::uint32_t, std::vector<std::pair<const AdspModuleBlock*, std::uint32_t>>>
        by_address;
};

// The function-local static is built on the first call, so a registration made during another
// unit's static initialisation still finds a constructed registry.
SoundRegistry& registry() {
    static SoundRegistry r;
    return r;
}

// The caller holds r.lock. The maps keep pointers into the tables, so a table must outlive its
// listing. The walk starts at the head, which puts the blocks of the most recently registered
// table first in each vector.
void rebuild_locked(SoundRegistry& r) {
    if (!r.dirty) return;
    r.dirty = false;
    r.by_start.clear();
    r.by_address.clear();
    for (ModuleBlockTable* t = r.head; t; t = t->next) {
        const auto* blocks = static_cast<const AdspModuleBlock*>(t->blocks);
        for (std::uint64_t b = 0; b < t->count; ++b) {
            const AdspModuleBlock* block = &blocks[b];
            // A block longer than a record cannot be bound (its range would not fit the record).
            if (block->words == 0 || block->words > 32 || !block->expected) continue;
            r.by_start[block->start].push_back(block);
            for (std::uint32_t k = 0; k < block->words; ++k)
                r.by_address[block->start + k].emplace_back(block, k);
        }
    }
}

bool same_words(const std::uint32_t* a, const std::uint32_t* b, std::uint32_t n) {
    return std::equal(a, a + n, b);
}

}  // namespace

// Returns false only on a fingerprint mismatch; a table that is already listed counts as success.
// The node itself is linked in, not a copy, so it can belong to one list at a time.
bool register_sound_table(ModuleBlockTable* table) {
    if (table->fingerprint != sound_layout_fingerprint()) return false;
    SoundRegistry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    // Linked in again, a node would follow itself and every walk of the list would loop.
    if (module_table_listed(r.head, table)) return true;
    table->next = r.head;
    r.head = table;
    r.dirty = true;
    return true;
}

bool sound_tables_match(const ModuleBlockTable* list) {
    const std::uint32_t expected = sound_layout_fingerprint();
    for (const ModuleBlockTable* t : module_table_nodes(list))
        if (t->fingerprint != expected) return false;
    return true;
}

// All or nothing: the whole list is checked before the first node is linked, so a refused module
// leaves the registry as it was. `error` may be null.
bool register_sound_tables(ModuleBlockTable* list, const std::string& path, std::string* error) {
    if (!sound_tables_match(list)) {
        if (error) *error = path + " was made for another build of this program";
        return false;
    }
    // Registration rewrites each node's next, so the list is collected first.
    for (ModuleBlockTable* t : module_table_nodes(list)) register_sound_table(t);
    return true;
}

ModuleBlockTable* sound_tables() {
    SoundRegistry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.head;
}

// Clears the maps at once instead of leaving it to the next rebuild: with a null head the lookups
// return before rebuilding, and the old block pointers would stay behind.
void reset_sound_registry() {
    SoundRegistry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.head = nullptr;
    r.dirty = true;
    r.by_start.clear();
    r.by_address.clear();
}

std::string sound_layout_text() {
    return layout::text(kAdspLayoutFields);
}

std::uint32_t sound_layout_fingerprint() {
    return layout::fingerprint(kAdspLayoutFields, sizeof(AdspCore));
}

// Wants the same length and the same words, and prefers a block with exactly the requested loop
// ends. Failing that, it returns the last candidate that has those loop ends and more.
AdspBlockEntry find_sound_block(const AdspCore*, const AdspJitBlock& request) {
    SoundRegistry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    if (!r.head) return nullptr;
    rebuild_locked(r);
    const auto found = r.by_start.find(request.start);
    if (found == r.by_start.end()) return nullptr;
    const AdspModuleBlock* last = nullptr;
    for (const AdspModuleBlock* block : found->second) {
        if (block->words != request.words) continue;
        // Skips a block that lacks a requested loop end: for a request of 0b0100, a block with
        // 0b0110 passes and one with 0b0010 does not.
        if (request.loopend_mask & ~block->loopend) continue;
        if (!same_words(block->expected, request.word_copy, request.words)) continue;
        if (block->loopend == request.loopend_mask) return block->entry;
        last = block;
    }
    return last ? last->entry : nullptr;
}

// Matches a request that may begin in the middle of a block. On success the block's words from
// *first up to but not including *end are the ones compared; on null neither output is written.
// The first fitting candidate wins, not the longest.
const AdspModuleBlock* find_sound_block_containing(const AdspCore*, const AdspJitBlock& request,
                                                   std::uint32_t* first, std::uint32_t* end) {
    SoundRegistry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    if (!r.head) return nullptr;
    rebuild_locked(r);
    const auto found = r.by_address.find(request.start);
    if (found == r.by_address.end()) return nullptr;
    for (const auto& [block, k] : found->second) {
        // Only the overlap is compared. A request of 8 words that begins at word 7 of a 10-word
        // block gives n = 3, low = 0b111, *first = 7 and *end = 10.
        const std::uint32_t n = std::min<std::uint32_t>(block->words - k, request.words);
        // Shifting a 32-bit value by 32 is undefined, so a full-length overlap gets its mask as a
        // constant.
        const std::uint32_t low = n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1;
        if (request.loopend_mask & ~(block->loopend >> k) & low) continue;
        if (!same_words(block->expected + k, request.word_copy, n)) continue;
        *first = k;
        *end = k + n;
        return block;
    }
    return nullptr;
}

namespace {

void append_current_blocks(const AdspCore* c, AdspArray<AdspSavedBlock>* out) {
    // Index 0 stands for no record, as in Pass::matches, so the copy starts at 1.
    for (std::size_t i = 1; i < c->m_jit_blocks.size(); ++i) {
        const AdspJitBlock& b = c->m_jit_blocks[i];
        if (b.words == 0) continue;
        AdspSavedBlock saved{};
        saved.start = b.start;
        saved.words = b.words;
        saved.loopend = b.loopend_mask;
        std::copy(std::begin(b.word_copy), std::end(b.word_copy), saved.word_copy);
        out->push_back(saved);
    }
}

// Meaningful only for opcodes that has_target accepts. Opcode 0x03 keeps the target's top two bits
// in bits 3-2 of the word: 0x031238 gives 0x123 | 0x2000 = 0x2123. The others hold all 14 bits
// together: 0x18123F gives 0x0123.
std::uint32_t flow_target(std::uint32_t w) {
    const std::uint32_t op = (w >> 16) & 0xFF;
    if (op == 0x03) return ((w >> 4) & 0xFFF) | ((w & 0xC) << 10);
    return (w >> 4) & 0x3FFF;
}

bool has_target(std::uint32_t op) {
    return op == 0x03 || (op >= 0x18 && op <= 0x1F);
}

std::size_t count_loop_ends(const AdspCore* c) {
    return std::size_t(std::count(c->m_jit_loopend.first, c->m_jit_loopend.last, std::uint8_t(1)));
}

// One traversal of the program from the queued starts. `queued` lets each address in once, which
// ends the walk on looping code; `covered` marks the words of the blocks reached, and `made`
// counts translations.
struct Pass {
    explicit Pass(AdspCore* c) : core(c) {}

    AdspCore* core;
    std::vector<std::uint8_t> queued = std::vector<std::uint8_t>(16384, 0);
    std::vector<std::uint8_t> covered = std::vector<std::uint8_t>(16384, 0);
    std::vector<std::uint32_t> work;
    std::size_t made = 0;

    void queue(std::uint32_t a) {
        a &= 0x3FFF;
        if (queued[a]) return;
        queued[a] = 1;
        work.push_back(a);
    }
    // A record can be kept only while the live words it points to still equal its copy.
    bool matches(std::uint32_t index) const {
        if (index == 0 || index >= core->m_jit_blocks.size()) return false;
        const AdspJitBlock& b = core->m_jit_blocks[index];
        return b.live_words && same_words(b.word_copy, b.live_words, b.words);
    }
    void retranslate_worklist() {
        AdspCore* c = core;
        while (!work.empty()) {
            const std::uint32_t a = work.back();
            work.pop_back();
            std::uint32_t index = c->m_jit_index0[a];
            if (index == kNoRecord) continue;
            if (!matches(index)) {
                index = adsp_translate_block(c, a, false);
                if (index != kNoRecord) c->m_jit_index0[a] = index;
                made += 1;
                if (index == kNoRecord) continue;
            }
            // Taken only after the translation, which appends to m_jit_blocks: a reference held
            // across that could dangle when the array grows.
            const AdspJitBlock& b = c->m_jit_blocks[index];
            for (std::uint32_t j = 0; j < b.words; ++j) covered[(b.start + j) & 0x3FFF] = 1;
            const std::uint32_t w = b.word_copy[b.words - 1];
            const std::uint32_t op = (w >> 16) & 0xFF;
            const std::uint32_t next = (b.start + b.words) & 0x3FFF;
            if (has_target(op)) queue(flow_target(w));
            // Condition bits of 15 mean "always", so the word after such a jump is not reached
            // from here: 0x18123F queues 0x0123 alone, while 0x181230 queues 0x0123 and the
            // following address.
            const bool ends = (op >= 0x18 && op <= 0x1B && (w & 15) == 15) ||
                              (op == 0x0A && (w & 15) == 15) || (op == 0x0B && !(w & 0x10));
            if (!ends) queue(next);
        }
    }
};

}  // namespace

// Appends without looking for duplicates; retranslate_recorded_blocks takes each start once per
// pass.
void save_sound_blocks(AdspCore* core) {
    append_current_blocks(core, &core->saved_blocks);
}

// Does nothing without a code buffer. `report` adds the starts found by scanning memory and prints
// a summary to stderr; without it only the recorded blocks and what they lead to are translated.
void retranslate_recorded_blocks(AdspCore* c, bool report) {
    if (!c->m_code_buffer) return;
    AdspArray<AdspSavedBlock> records;
    // Both sources are copied first because the translations below append to m_jit_blocks.
    for (std::size_t i = 0; i < c->saved_blocks.size(); ++i) records.push_back(c->saved_blocks[i]);
    append_current_blocks(c, &records);

    const AdspBus* bus = c->m_bus;
    auto word_at = [bus](std::uint32_t a) -> const std::uint32_t* {
        const std::uint32_t* page = bus->pm_pages[(a & 0x3FFF) >> 8];
        return page ? page + (a & 0xFF) : nullptr;
    };

    // The code map: one byte per 64-word chunk; 1 where code was found, 2 in short gaps.
    std::uint8_t map[256] = {};
    if (report) {
        bool has_return[256] = {};
        for (std::uint32_t a = 0; a < 16384; ++a)
            if (const std::uint32_t* w = word_at(a); w && (*w == 0x0A000F || *w == 0x0A001F))
                has_return[a >> 6] = true;
        map[0] = 1;
        for (int k = 0; k < 256; ++k)
            if (has_return[k]) map[k] = 1;
        // Targets are taken only from chunks that hold a return, so data elsewhere that happens to
        // look like a jump marks nothing.
        for (std::uint32_t a = 0; a < 16384; ++a) {
            if (!has_return[a >> 6]) continue;
            const std::uint32_t* w = word_at(a);
            if (w && has_target((*w >> 16) & 0xFF)) map[flow_target(*w) >> 6] = 1;
        }
        int last_one = -1;
        for (int k = 0; k < 256; ++k) {
            if (map[k] != 1) continue;
            // Fills gaps of 1 to 7 chunks: between chunks 3 and 6, chunks 4 and 5 become 2, while
            // a gap of 8 stays 0.
            if (last_one >= 0 && k - last_one - 1 > 0 && k - last_one - 1 < 8)
                for (int g = last_one + 1; g < k; ++g) map[g] = 2;
            last_one = k;
        }
    }

    std::size_t made = 0, made_elsewhere = 0, ran = 0, outside = 0;
    // Translation can mark further loop ends, so the whole pass is repeated until their count
    // stays the same. The figures start afresh with each pass.
    for (;;) {
        const std::size_t marks_before = count_loop_ends(c);
        Pass pass(c);
        ran = outside = 0;
        for (std::size_t i = 0; i < records.size(); ++i) {
            const AdspSavedBlock& rec = records[i];
            const std::uint32_t* live = word_at(rec.start);
            // The live pointer is good only to the end of its 256-word page: 8 words at offset
            // 0xF8 just fit, at 0xF9 they would run past it.
            if (!live || (rec.start & 0xFF) + rec.words > 256 || rec.words > 32) continue;
            if (!same_words(rec.word_copy, live, rec.words)) continue;
            const std::uint32_t a = rec.start & 0x3FFF;
            if (pass.queued[a]) continue;
            ran += 1;
            if (report && map[a >> 6] == 0) outside += 1;
            pass.queue(a);
        }
        if (report) {
            for (std::uint32_t a = 0; a < 16384; ++a) {
                const std::uint32_t* w = word_at(a);
                if (!w || map[a >> 6] == 0) continue;
                if (a < 32 && a % 4 == 0) pass.queue(a);
                if (adsp_ends_block(*w)) pass.queue(a + 1);
                if (has_target((*w >> 16) & 0xFF)) pass.queue(flow_target(*w));
            }
        }
        pass.retranslate_worklist();
        made = pass.made;
        made_elsewhere = 0;
        if (report) {
            // Sweeps up what no known start reached. Each translation updates `covered`, so the
            // remaining words of a block just made are not tried as starts of their own.
            for (std::uint32_t a = 0; a < 16384; ++a) {
                if (!word_at(a) || map[a >> 6] == 0 || pass.covered[a]) continue;
                const std::size_t before = pass.made;
                pass.queue(a);
                pass.retranslate_worklist();
                made_elsewhere += pass.made - before;
            }
            made = pass.made;
        }
        if (count_loop_ends(c) == marks_before) break;
    }
    records.release();

    if (report) {
        std::string line = "recompiler: sound program: code found in memory at";
        char buffer[64];
        for (int k = 0; k < 256;) {
            if (map[k] == 0) {
                ++k;
                continue;
            }
            int e = k;
            while (e + 1 < 256 && map[e + 1] != 0) ++e;
            // Joined chunks print as one inclusive hexadecimal range: chunks 3 to 5 give C0-17F.
            std::snprintf(buffer, sizeof(buffer), " %zX-%zX", std::size_t(k) * 64,
                          std::size_t(e) * 64 + 63);
            line += buffer;
            k = e + 1;
        }
        char tail[256];
        std::snprintf(tail, sizeof(tail),
                      "; %zu blocks made at the end, %zu of them where none began; of the %zu "
                      "addresses that ran and are in memory, %zu lie where no code was found\n",
                      made, made_elsewhere, ran, outside);
        line += tail;
        std::fputs(line.c_str(), stderr);
    }
}
