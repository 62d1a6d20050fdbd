// The main-CPU registry of module block tables, its two lookup maps and the lookups the core's
// block runner calls through its module source.

#include "platform/platform.h"
#include "vireva/vireva.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

// Keeps a linked list of module block tables and answers which block's words match a record the
// block runner holds. Registering a table links it at the head, marks both maps out of date and
// installs the lookup functions as the core's module source. The next lookup through a map
// rebuilds it from the list under the lock, leaving out faulty blocks. Candidates are then
// compared with the record's word copy under each block's masks, and the first match wins, so
// later registered tables come first.
struct Registry {
    std::mutex lock;
    ModuleBlockTable* head = nullptr;
    std::atomic<bool> start_dirty{true};
    std::atomic<bool> address_dirty{true};
    ModuleBlocksByStart by_start;
    ModuleBlocksByAddress by_address;
};

// Built on the first call, so a table can register during static initialisation whatever order the
// files are initialised in.
Registry& registry() {
    static Registry r;
    return r;
}

/// Says in vireva.log which blocks of a newly registered table are left out.
void log_block_faults(const ModuleBlockTable& t) {
    const TmsModuleBlock* blocks = tms_blocks_of(&t);
    for (std::uint64_t i = 0; i < t.count; ++i) {
        const char* fault = module_block_fault(blocks[i]);
        if (!fault) continue;
        char line[512];
        std::snprintf(line, sizeof line,
                      "%s module: main-CPU block %llu at %06X (%d words, delay index %d) is left "
                      "out: %s\n",
                      t.name ? t.name : "", static_cast<unsigned long long>(i),
                      static_cast<unsigned>(blocks[i].start), static_cast<int>(blocks[i].words),
                      static_cast<int>(blocks[i].delay_index), fault);
        append_vireva_log(line);
    }
}

/// Covered addresses of a range-entry block: its words, but not its delay slots.
std::int32_t enterable_words(const TmsModuleBlock& b) {
    // With 8 words and delay_index 4 this gives 5: offsets 0 to 4 can be entered, the slots at 5
    // to 7 cannot.
    return b.delay_index >= 0 ? b.delay_index + 1 : b.words;
}

// `copy` is indexed from 0 but the block's arrays from `first`, so the caller keeps first + n
// within the block's words.
bool same_under_masks(const std::uint32_t* copy, const TmsModuleBlock& b, std::int32_t first,
                      std::int32_t n) {
    for (std::int32_t i = 0; i < n; ++i) {
        const std::uint32_t mask = b.masks ? b.masks[first + i] : 0xFFFFFFFFu;
        // Only differing bits that the mask keeps count: under mask 0xFFFF0000, 0x08600005 matches
        // an expected 0x08600001.
        if ((copy[i] ^ b.expected[first + i]) & mask) return false;
    }
    return true;
}

ModuleBlockTable* source_first_table() {
    return module_tables();
}

const TmsModuleBlock* source_find_exact(const JitBlock& rec, std::int32_t count) {
    const ModuleBlocksByStart& map = module_blocks_by_start();
    const auto it = map.find(rec.start);
    if (it == map.end()) return nullptr;
    for (const TmsModuleBlock* b : it->second) {
        // The length is compared first, which also keeps the word comparison inside the block's
        // expected words.
        if (b->words == count && same_under_masks(rec.copy, *b, 0, count)) return b;
    }
    return nullptr;
}

const TmsModuleBlock* source_find_containing(const JitBlock& rec, std::int32_t count, bool single,
                                             std::int32_t& first, std::int32_t& end) {
    if (rec.check_paged) return nullptr;
    const ModuleBlocksByAddress& map = module_blocks_by_address();
    const auto it = map.find(rec.start);
    if (it == map.end()) return nullptr;
    for (const ModuleBlockAt& at : it->second) {
        const TmsModuleBlock& b = *at.block;
        const std::int32_t e = at.offset;
        // The range stops at the block's end or after `count` words: in an 8-word block entered at
        // offset 2, a count of 10 gives n = 6 and stop = 8, a count of 3 gives stop = 5. With the
        // delayed branch at 4, that second range is passed over, as it would hold the branch
        // without all its slots.
        const std::int32_t n = std::min(b.words - e, count);
        const std::int32_t stop = e + n;
        const std::int32_t d = b.delay_index;
        // A range must not cut the delayed-branch group off the block's end, and a delayed
        // branch is entered alone only with its three delay slots.
        if (d >= 0 && d < stop && stop != b.words) continue;
        if (single && d == e && n != 4) continue;
        if (!same_under_masks(rec.copy, b, e, n)) continue;
        // The outputs are written only on a match; after a null result they hold what the caller
        // put there.
        first = e;
        end = stop;
        return &b;
    }
    return nullptr;
}

constexpr TmsModuleSource kSource = {
    &source_first_table,
    &source_find_exact,
    &source_find_containing,
};

}  // namespace

// The node is linked in place and the maps point into its blocks, so the table must stay alive and
// unmoved while registered.
void register_module_table(ModuleBlockTable* table) {
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> guard(r.lock);
        // Linked in again, a node would follow itself and every walk of the list would loop.
        if (module_table_listed(r.head, table)) return;
        table->next = r.head;
        r.head = table;
        r.start_dirty = true;
        r.address_dirty = true;
    }
    // The log is a file: written without the lock every lookup takes.
    log_block_faults(*table);
    // Installed once the table is in the list, so a lookup through the source can already find it.
    set_tms_module_source(&kSource);
}

// Takes the lock itself, and std::mutex is not recursive, so code already holding it reads `head`
// directly.
ModuleBlockTable* module_tables() {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.head;
}

const ModuleBlocksByStart& module_blocks_by_start() {
    Registry& r = registry();
    // The acquire pairs with the release store after the rebuild: a thread that reads false here
    // also sees the filled map.
    if (r.start_dirty.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> guard(r.lock);
        // Another thread may have rebuilt the map while this one waited for the lock; the second
        // look avoids doing it twice.
        if (r.start_dirty.load(std::memory_order_relaxed)) {
            r.by_start.clear();
            for (ModuleBlockTable* t = r.head; t; t = t->next) {
                const TmsModuleBlock* blocks = tms_blocks_of(t);
                for (std::uint64_t i = 0; i < t->count; ++i) {
                    if (!module_block_fault(blocks[i]))
                        r.by_start[blocks[i].start].push_back(&blocks[i]);
                }
            }
            r.start_dirty.store(false, std::memory_order_release);
        }
    }
    return r.by_start;
}

const ModuleBlocksByAddress& module_blocks_by_address() {
    Registry& r = registry();
    if (r.address_dirty.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> guard(r.lock);
        if (r.address_dirty.load(std::memory_order_relaxed)) {
            r.by_address.clear();
            for (ModuleBlockTable* t = r.head; t; t = t->next) {
                const TmsModuleBlock* blocks = tms_blocks_of(t);
                for (std::uint64_t i = 0; i < t->count; ++i) {
                    const TmsModuleBlock& b = blocks[i];
                    // A block without range_entry is reached only by its exact start, through the
                    // other map.
                    if (!b.range_entry || module_block_fault(b)) continue;
                    const std::int32_t n = enterable_words(b);
                    for (std::int32_t k = 0; k < n; ++k) {
                        // One entry for each enterable address: a block at 0x100 with 3 of them is
                        // listed at 0x100, 0x101 and 0x102 with offsets 0, 1 and 2.
                        r.by_address[b.start + static_cast<std::uint32_t>(k)].push_back({&b, k});
                    }
                }
            }
            r.address_dirty.store(false, std::memory_order_release);
        }
    }
    return r.by_address;
}

const TmsModuleBlock* find_module_block(TmsCore&, const JitBlock& rec, std::int32_t count) {
    return source_find_exact(rec, count);
}

const TmsModuleBlock* find_module_block_containing(TmsCore&, const JitBlock& rec,
                                                   std::int32_t count, bool single,
                                                   std::int32_t& first, std::int32_t& end) {
    return source_find_containing(rec, count, single, first, end);
}

// The caller supplies the newline. When the file cannot be opened the line is dropped without a
// report.
void append_vireva_log(const std::string& line) {
    const std::string path = platform::program_folder() + "vireva.log";
    std::FILE* file = std::fopen(path.c_str(), "a");
    if (!file) return;
    std::fputs(line.c_str(), file);
    std::fclose(file);
}

std::string layout_text() {
    return tms_layout_text();
}
std::uint32_t layout_fingerprint() {
    return tms_layout_fingerprint();
}

// The tables themselves are not touched, and the module source stays installed. With the list
// empty, a table registered before can be registered again.
void reset_module_registry() {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.head = nullptr;
    r.by_start.clear();
    r.by_address.clear();
    r.start_dirty = true;
    r.address_dirty = true;
}
