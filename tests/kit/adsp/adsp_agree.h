#pragma once
// Two sound CPUs run the same program, one through the loop under test (the interpreter loop,
// the block loop's fallback, or translated code) and one through the general step alone, with
// the whole states compared after every execute call; board callbacks that read the cycle count
// and the program counter make a stale record show (header only: it uses GoogleTest's checks).

#include "sound/adsp_core.h"
#include "sound/adsp_ops.h"
#include "sound/adsp_translator.h"
#include "tests/kit/adsp/adsp_test_machine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace kit::adsp_agree {

using Machine = AdspTestMachine;

// What the board callbacks give and keep depends on the record they see, so a run that hands
// them a stale program counter or cycle count ends in another state.
inline std::uint32_t seen(const AdspCore& c) {
    const std::uint32_t x =
        std::uint32_t(c.m_icount) * 40503u ^ c.m_pc * 2654435761u ^ c.m_ppc << 9;
    return x ^ x >> 16;
}

// Odd pages of both memories go to the callbacks when `callbacks` is set; the data memory
// callbacks use the vector's words of those pages.
inline void wire(Machine& m, bool callbacks) {
    for (std::uint32_t p = 0; p < AdspBus::kPageCount; ++p) {
        const bool mapped = !callbacks || p % 2 == 0;
        m.bus.pm_pages[p] = mapped ? m.pm.data() + p * AdspBus::kPageWords : nullptr;
        m.bus.dm_read_pages[p] = m.bus.dm_write_pages[p] =
            mapped ? m.dm.data() + p * AdspBus::kPageWords : nullptr;
    }
    m.bus.pm_read = [](void* context, std::uint32_t address) -> std::uint32_t {
        const Machine& m = *static_cast<Machine*>(context);
        return (m.pm[address] ^ (seen(*m.core) & 0xF)) & 0xFFFFFF;
    };
    m.bus.pm_write = [](void* context, std::uint32_t address, std::uint32_t value) {
        Machine& m = *static_cast<Machine*>(context);
        m.pm[address] = (value ^ seen(*m.core)) & 0xFFFFFF;
    };
    m.bus.dm_read = [](void* context, std::uint32_t address) -> std::uint32_t {
        const Machine& m = *static_cast<Machine*>(context);
        return (m.dm[address] ^ seen(*m.core)) & 0xFFFF;
    };
    m.bus.dm_write = [](void* context, std::uint32_t address, std::uint32_t value) {
        Machine& m = *static_cast<Machine*>(context);
        m.dm[address] = std::uint16_t(value ^ seen(*m.core));
    };
    AdspCore* core = m.core.get();
    std::vector<std::uint16_t>* dm = &m.dm;
    core->on_sport_tx = [core, dm](int port, std::uint32_t value) {
        (*dm)[0x3FF0 + port] ^= std::uint16_t(value ^ seen(*core));
    };
    core->on_sport_rx = [core](int port) { return int(seen(*core) & 0xFFFF) + port; };
    core->on_timer_enable = [core, dm](int on) {
        (*dm)[0x3FF4] ^= std::uint16_t(on + seen(*core));
    };
}

// Where the runs run: the interpreter loop, or the block loop's fallback for code without module
// blocks (no table registered, so every record is a no-code one).
enum class Loop { interpreter, blocks, translated };
inline constexpr Loop kLoops[] = {Loop::interpreter, Loop::blocks};
inline const char* loop_name(Loop loop) {
    switch (loop) {
        case Loop::blocks:
            return "block loop";
        case Loop::translated:
            return "translated code";
        default:
            return "interpreter loop";
    }
}

struct Pair {
    std::unique_ptr<Machine> runs = std::make_unique<Machine>();
    std::unique_ptr<Machine> steps = std::make_unique<Machine>();
    std::vector<std::uint64_t> profile = std::vector<std::uint64_t>(16384);
    bool translated = false;

    explicit Pair(Loop loop = Loop::interpreter) {
        reset_sound_registry();
        runs->core->blocks_on = loop == Loop::interpreter ? 0 : 1;
        if (loop == Loop::translated) {
            set_adsp_runtime_translator(&adsp_runtime_translator());
            translated = true;
        }
        // An attached profile sends execute through the general step alone.
        steps->core->profile = profile.data();
    }
    ~Pair() {
        if (translated) set_adsp_runtime_translator(nullptr);
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
    // Runs both for `cycles`; gives the first difference, or an empty text. The block loop
    // counts each instruction it interprets once, as the profile does.
    std::string execute(int cycles) {
        const int used = runs->core->execute(cycles);
        if (steps->core->execute(cycles) != used) return "cycles used";
        if (runs->core->blocks_on && !translated &&
            runs->core->m_interpreted_in_blocks != steps->core->m_profile_total)
            return "instructions counted";
        return kit::adsp_state_difference(*runs, *steps);
    }
};

inline void load_both(Pair& pair, const char* source) {
    std::string error;
    ASSERT_TRUE(pair.runs->load(source, &error)) << error;
    ASSERT_TRUE(pair.steps->load(source, &error)) << error;
}

// Runs `program` through both loops at each budget of `budgets`, `calls` calls each, and asserts
// after every call that the two machines agree; `prepare` sets up each pair once it is loaded,
// `also` asserts more after each call.
inline void agree_at_every_cut(const std::string& program, std::initializer_list<int> budgets,
                               int calls, const std::function<void(Pair&)>& prepare = {},
                               const std::function<void(Pair&)>& also = {},
                               std::initializer_list<Loop> loops = {Loop::interpreter,
                                                                    Loop::blocks}) {
    for (const Loop loop : loops) {
        SCOPED_TRACE(loop_name(loop));
        for (const int cycles : budgets) {
            Pair pair(loop);
            load_both(pair, program.c_str());
            if (prepare) prepare(pair);
            for (int k = 0; k < calls; ++k) {
                SCOPED_TRACE(testing::Message() << cycles << " cycles, call " << k);
                ASSERT_EQ(pair.execute(cycles), "");
                if (also) {
                    ASSERT_NO_FATAL_FAILURE(also(pair));
                }
            }
        }
    }
}

inline std::uint32_t next_random(std::uint32_t& x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

/// Runs a random program of seed `seed` through `loop` and the general step at a few budgets
/// and asserts that they agree after each call: three words in four satisfy `favoured` (the
/// family the loop under test serves), every operand field random; the rest is any word at all
/// (flow, stacks, modes, group 3 registers, IDLE). With `callbacks` the odd pages of both
/// memories go to the bus callbacks. `also` asserts more once the program has run.
inline void agree_on_random_program(Loop loop, std::uint32_t seed, bool callbacks,
                                    const std::function<bool(std::uint32_t)>& favoured,
                                    const std::function<void(Pair&)>& also = {}) {
    std::uint32_t x = seed * 0x9E3779B9u;
    Pair pair(loop);
    for (std::uint32_t a = 0; a < 16384; ++a) {
        std::uint32_t w;
        do {
            w = next_random(x) & 0xFFFFFF;
        } while (next_random(x) % 4 != 0 && !favoured(w));
        pair.runs->pm[a] = pair.steps->pm[a] = w;
        pair.runs->dm[a] = pair.steps->dm[a] = std::uint16_t(next_random(x));
    }
    const std::uint32_t start = next_random(x) & 0x3FFF;
    for (Machine* m : {pair.runs.get(), pair.steps.get()}) {
        wire(*m, callbacks);
        kit::adsp_scramble(*m, seed);
        m->core->m_pc = start;
    }
    for (const int cycles : {1, 3, 40, 0, 1000, 7, 5000}) {
        const std::string difference = pair.execute(cycles);
        ASSERT_EQ(difference, "") << "after a call of " << cycles << " cycles";
    }
    if (also) also(pair);
}

}  // namespace kit::adsp_agree
