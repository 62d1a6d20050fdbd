// Two cores that bind one module share its blocks' slot pairs (the game's board and the
// picture interpolation's twin board do). Each core's page generations count on their own, so a
// generation one core stores in a shared slot says nothing about the other core's memory: a
// core must not run a block its own memory no longer holds because another core re-armed the
// slot with a number that happens to equal its own page's.

#include "tests/vireva/module_machine.h"
#include "vireva/module_words.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace vtest;
using tms_reg::R0;

std::uint32_t word_of(const std::string& statement) {
    kit::TmsProgram p;
    std::string error;
    EXPECT_TRUE(kit::assemble_tms(statement, kCode, &p, &error)) << error;
    return p.words.empty() ? 0 : p.words[0];
}

/// A thread that runs the jobs it is given one at a time; run() waits until the job is done.
class Worker {
public:
    Worker() : thread_([this] { loop(); }) {}
    ~Worker() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            quit_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void run(std::function<void()> job) {
        std::unique_lock<std::mutex> guard(lock_);
        job_ = std::move(job);
        wake_.notify_all();
        wake_.wait(guard, [this] { return !job_; });
    }

private:
    void loop() {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            wake_.wait(guard, [this] { return quit_ || job_; });
            if (quit_) return;
            job_();
            job_ = nullptr;
            wake_.notify_all();
        }
    }
    std::mutex lock_;
    std::condition_variable wake_;
    std::function<void()> job_;
    bool quit_ = false;
    std::thread thread_;
};

using Runner = std::function<void(Machine&, std::function<void()>)>;

/// The sequence: A and B bind and arm the block (its slot holds generation 1); B rewrites a
/// word of it (B's page generation 2); A stores data into the same page (A's generation 2) and
/// re-arms the slot with 2; B's next run must see its own new word, not the old block.
void stale_slot_sequence(const Runner& on_core_thread) {
    reset_module_registry();
    Machine a, b;
    for (Machine* m : {&a, &b}) {
        m->load("loop: LDI 5, R0\nBR loop");
        m->blocks();
    }
    TestTable table({{kCode, words_at(a, kCode, 2)}});
    on_core_thread(a, [&] { a.c().execute(8); });
    on_core_thread(b, [&] { b.c().execute(8); });
    ASSERT_EQ(table.block(0).slot[1], 1);
    ASSERT_EQ(a.c().m_jit_pagegen[0], 1);
    ASSERT_EQ(b.c().m_jit_pagegen[0], 1);
    const int runs = table.block(0).entry_runs;

    on_core_thread(b, [&] { tms::store_word(&b.c(), kCode, word_of("LDI 7, R0")); });
    on_core_thread(a, [&] {
        tms::store_word(&a.c(), 0x800, 1);
        a.c().execute(8);
    });
    ASSERT_EQ(a.c().m_jit_pagegen[0], 2);
    ASSERT_EQ(b.c().m_jit_pagegen[0], 2);
    EXPECT_EQ(table.block(0).slot[1], 2) << "A re-armed the shared slot";
    EXPECT_EQ(a.r(R0), 5u);
    const int runs_of_a = table.block(0).entry_runs - runs;
    EXPECT_GT(runs_of_a, 0);

    on_core_thread(b, [&] { b.c().execute(8); });
    EXPECT_EQ(b.r(R0), 7u) << "B ran the block its memory no longer holds";
    EXPECT_EQ(table.block(0).entry_runs - runs, runs_of_a) << "B ran the old block";
    EXPECT_EQ(b.c().missing_count, 1u) << "B interprets its new word";
    reset_module_registry();
}

TEST(SharedModuleSlots, AnotherCoresGenerationDoesNotValidate) {
    stale_slot_sequence([](Machine&, const std::function<void()>& step) { step(); });
}

TEST(SharedModuleSlots, AnotherCoresGenerationDoesNotValidateOnTwoThreads) {
    Worker first, second;
    Machine* first_core = nullptr;
    stale_slot_sequence([&](Machine& m, std::function<void()> step) {
        if (!first_core) first_core = &m;
        (&m == first_core ? first : second).run(std::move(step));
    });
}

/// The repeat step inside a module block judges by this core's own record, as validation does:
/// a shared slot re-armed by another core with this core's new page generation, after this core
/// rewrote the page, does not let the old body repeat.
TEST(SharedModuleSlots, RepeatStepTrustsOnlyTheCoresOwnRecord) {
    reset_module_registry();
    Machine m;
    m.load("loop: LDI 5, R0\nBR loop");
    m.blocks();
    TestTable table({{kCode, words_at(m, kCode, 2)}});
    m.c().execute(8);
    ASSERT_EQ(m.c().m_jit_pagegen[0], 1);
    std::int32_t* slot = table.block(0).slot.data();
    ASSERT_NE(slot[0], 0);
    struct Case {
        const char* what;
        std::int32_t page_generation;  ///< this core's, after the step
        std::int32_t slot_generation;  ///< what the shared slot holds
        bool repeats;
    };
    const Case cases[] = {
        {"own record valid", 1, 1, true},
        {"page rewritten, slot re-armed by another core", 2, 2, false},
        {"own record valid, slot re-armed by another core", 1, 7, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TmsCore& core = m.c();
        core.m_jit_pagegen[0] = c.page_generation;
        slot[1] = c.slot_generation;
        tms::ru(&core, tms_reg::ST) |= tms::ST_RM;
        tms::ru(&core, tms_reg::RS) = kCode;
        tms::ru(&core, tms_reg::RE) = kCode + 1;
        tms::ru(&core, tms_reg::RC) = 10;
        core.m_pc = kCode + 2;
        core.m_icount = 100;
        EXPECT_EQ((vireva_words::repeat_again<kCode, kCode + 1, 2>(&core, slot)), c.repeats);
    }
    m.c().m_jit_pagegen[0] = 1;
    reset_module_registry();
}

}  // namespace
