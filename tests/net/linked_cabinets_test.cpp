// Linked cabinets in one process, a thread each (a framesync wait on one thread would starve
// the host's relay): every cabinet reads every other's new message in every cycle.

#include "tests/kit/net/link_driver.h"
#include "tests/net/link_kit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

using kit::LinkCabinet;

struct Race {
    int type, cabinets;
};

class LinkedCabinets : public ::testing::TestWithParam<Race> {};

TEST_P(LinkedCabinets, EachReadsEachOthersNewMessageEveryCycle) {
    linkkit::LogFolder log;
    const Race race = GetParam();
    std::vector<std::unique_ptr<LinkCabinet>> cabinets;
    std::vector<LinkCabinet*> all;
    std::string error;
    for (int c = 1; c <= race.cabinets; ++c) {
        cabinets.push_back(std::make_unique<LinkCabinet>(race.type, c, race.cabinets));
        all.push_back(cabinets.back().get());
        // Cabinet 1 starts on port 0 and the others get the port read back from it, so it has to
        // be started before them.
        ASSERT_TRUE(cabinets.back()->start(c == 1 ? 0 : cabinets[0]->comm.port(), &error)) << error;
    }
    ASSERT_TRUE(kit::meet(all));
    std::vector<std::thread> threads(all.size());
    // The cabinets start their games together, as linked cabinets do after the start-up wait.
    std::atomic<std::size_t> ready{0};
    for (std::size_t k = 0; k < all.size(); ++k) {
        ASSERT_TRUE(platform::start_thread(
            &threads[k],
            [c = all[k], &ready, n = all.size()] {
                // Each thread counts itself in, then yields until all have: with three cabinets
                // the wait ends when ready is 3. The n here is the captured number of cabinets;
                // the next loop has its own n for cycles.
                for (++ready; ready < n;) std::this_thread::yield();
                for (int n = 0; n < c->cycles_to_run(); ++n) c->run_cycle();
            },
            &error))
            << error;
    }
    // The counters and interrupt lists are read below without a lock, which is sound only once
    // every thread has ended.
    for (std::thread& t : threads) t.join();
    for (LinkCabinet* c : all) {
        for (int k = 1; k <= race.cabinets; ++k) {
            if (k == c->cabinet) continue;
            // The counts must be equal, so one judged cycle without a new message from k is enough
            // to fail. With three cabinets this compares six ordered pairs.
            EXPECT_EQ(c->fresh[k], c->judged)
                << "cabinet " << c->cabinet << " reading " << k << ": " << c->first_problem;
        }
    }
    if (race.type == 1) {
        // The slave's interrupt line 2 rises with the master's frame signal and falls on the
        // next handshake write; the master's rises with its own 0xC8.
        const LinkCabinet& slave = *all[1];
        int raised = 0;
        // Each entry pairs a line number with its level. A rise must be followed directly by a
        // fall, so two rises in a row fail, as does a list that ends on a rise.
        for (std::size_t k = 0; k < slave.irqs.size(); ++k) {
            EXPECT_EQ(slave.irqs[k].first, 2);
            if (slave.irqs[k].second == 1) {
                ++raised;
                ASSERT_LT(k + 1, slave.irqs.size());
                EXPECT_EQ(slave.irqs[k + 1].second, 0);
            }
        }
        // The lower bound is an integer half: 7 judged cycles need at least 3 rises. The upper
        // bound allows no more rises than packets received.
        EXPECT_GE(raised, slave.judged / 2);
        EXPECT_LE(std::uint64_t(raised), slave.comm.packets_in);
    } else {
        for (LinkCabinet* c : all) EXPECT_TRUE(c->irqs.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Races, LinkedCabinets,
                         ::testing::Values(Race{1, 2}, Race{2, 2}, Race{2, 3}, Race{2, 4},
                                           Race{3, 2}, Race{3, 3}, Race{3, 4}),
                         [](const auto& info) {
                             // Test names must be unique and free of punctuation; Race{2, 3}
                             // becomes Type2Cabinets3.
                             return "Type" + std::to_string(info.param.type) + "Cabinets" +
                                    std::to_string(info.param.cabinets);
                         });

TEST(LinkedCabinets, LeavingGuestsCabinetGoesToTheNextOne) {
    linkkit::LogFolder log;
    std::string error;
    LinkCabinet host(2, 1, 4), a(2, 2, 4), b(2, 3, 4), c(2, 4, 4);
    ASSERT_TRUE(host.start(0, &error));
    for (LinkCabinet* g : {&a, &b, &c}) ASSERT_TRUE(g->start(host.comm.port(), &error));
    ASSERT_TRUE(kit::link_up({&host, &a, &b, &c}));
    EXPECT_EQ(b.comm.host_cabinet, 3);
    b.comm.stop_network();
    // Three guests make three connections, so a count of two shows that the host has noticed b
    // leaving. The newcomer starts only after that, when number 3 is free again.
    ASSERT_TRUE(
        linkkit::poll_until({&host.comm}, [&] { return host.comm.connection_count() == 2; }));
    LinkCabinet d(2, 3, 4);
    ASSERT_TRUE(d.start(host.comm.port(), &error));
    ASSERT_TRUE(kit::link_up({&host, &a, &d, &c}));
    // The newcomer gets the freed number 3, and the total stays at 4 instead of growing with the
    // fifth cabinet object.
    EXPECT_EQ(d.comm.host_cabinet, 3);
    EXPECT_EQ(d.comm.host_cabinets, 4);
}

}  // namespace
