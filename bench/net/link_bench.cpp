// The link on 127.0.0.1: one linked frame's exchange (every cabinet writes its message and reads
// all the others', framesync on, a thread per cabinet) for 2 and 4 cabinets, and the packets a
// host relays per second.

#include "platform/platform.h"
#include "tests/kit/net/link_driver.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Cabinet 1 is the host and runs on the benchmark's thread, so only its cycles are timed; cabinets
// 2 to n run cycles freely on their own threads until told to stop.
void BM_LinkedFrame(benchmark::State& state) {
    const int n = int(state.range(0));
    std::vector<std::unique_ptr<kit::LinkCabinet>> cabinets;
    std::vector<kit::LinkCabinet*> all;
    std::string error;
    for (int c = 1; c <= n; ++c) {
        cabinets.push_back(std::make_unique<kit::LinkCabinet>(2, c, n));
        cabinets.back()->judged = 1 << 30;
        all.push_back(cabinets.back().get());
        // The host has to start first, because every other cabinet connects to the port it
        // reports.
        if (!all.back()->start(c == 1 ? 0 : all[0]->comm.port(), &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    if (!kit::meet(all)) {
        state.SkipWithError("the cabinets did not meet");
        return;
    }
    std::atomic<bool> stop{false};
    std::atomic<int> finished{0};
    // Cabinet all[k] runs on guests[k - 1], as the host at index 0 needs no thread: four cabinets
    // make three threads.
    std::vector<std::thread> guests(all.size() - 1);
    for (std::size_t k = 1; k < all.size(); ++k)
        platform::start_thread(
            &guests[k - 1],
            [&stop, &finished, c = all[k]] {
                while (!stop) c->run_cycle();
                // Counted only after the loop is left, so the host knows this guest needs no more
                // relaying.
                ++finished;
            },
            &error);
    kit::LinkCabinet& host = *all[0];
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        host.run_cycle();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    // A guest may be in the middle of a cycle when this is set, so the host keeps polling before
    // the join, for ten seconds at the most.
    stop = true;
    // The host relays until the guests have finished their last cycle.
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (finished < n - 1 && Clock::now() < end) host.comm.poll();
    for (std::thread& t : guests) t.join();
    // The work done: the host read a new message of every other cabinet in (nearly) every frame.
    const int frames = host.cycle - host.warmup;
    // fresh is indexed by cabinet number, hence 2 to n. Two frames of slack are allowed: over 100
    // counted frames, 98 new messages from a cabinet pass and 97 fail.
    for (int k = 2; k <= n; ++k) {
        if (host.fresh[k] < frames - 2) {
            state.SkipWithError(("the host missed messages: " + host.first_problem).c_str());
            return;
        }
    }
    // Sorting turns positions into percentiles: with 1000 samples the median is us[500] and the
    // 99th percentile us[990].
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.SetItemsProcessed(std::int64_t(state.iterations()));
}
// Wall time is used because a cycle also depends on the other cabinets' threads, which the host
// thread's processor time would leave out.
BENCHMARK(BM_LinkedFrame)->Arg(2)->Arg(4)->UseRealTime()->MinTime(2.0);

// A guest's packets through the host's relay to another guest, 64 at a time.
void BM_HostRelay(benchmark::State& state) {
    ZarnComm host;
    // Three cabinets are the host and the two guest sockets below.
    host.cabinets_setting = 3;
    std::string error;
    if (!host.start(true, "", 0, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    platform::net::Socket from, to;
    platform::net::connect_tcp("127.0.0.1", std::uint16_t(host.port()), 0, &from, &error);
    platform::net::connect_tcp("127.0.0.1", std::uint16_t(host.port()), 0, &to, &error);
    // The host has no thread of its own here, so it must be polled for the connections to be taken
    // in; 2000 tries a millisecond apart give it about two seconds.
    for (int k = 0; k < 2000 && host.connection_count() < 2; ++k) {
        host.poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<std::uint8_t> control(2 * kLinkPacketBytes);
    std::vector<std::uint8_t> batch(64 * kLinkPacketBytes, 0), back(batch.size());
    for (std::size_t at = 0; at < batch.size(); at += kLinkPacketBytes) {
        // The 2 at the start of each packet is what the check after the timed loop expects in
        // back[0].
        batch[at] = 2;
        batch[at + 767] = 9;
    }
    // A TCP read may return fewer bytes than asked for, so this goes on until the full size is in,
    // and fails on a result of zero or less.
    auto read_all = [](const platform::net::Socket& s, std::uint8_t* p, std::size_t size) {
        std::size_t got = 0;
        while (got < size) {
            const long r = platform::net::receive(s, p + got, size - got, 1000);
            if (r <= 0) return false;
            got += std::size_t(r);
        }
        return true;
    };
    // One packet is read off each connection first, so it is not mistaken for relayed data in the
    // timed loop.
    read_all(from, control.data(), kLinkPacketBytes);
    read_all(to, control.data(), kLinkPacketBytes);
    const std::uint64_t start = host.packets_in;
    std::uint64_t want = start;
    for (auto _ : state) {
        // The target is cumulative from the starting count: after three iterations it is start +
        // 192.
        want += 64;
        for (std::size_t sent = 0; sent < batch.size();) {
            const long r = platform::net::send_now(from, batch.data() + sent, batch.size() - sent);
            if (r < 0) break;
            sent += std::size_t(r);
            // Sender and host share this thread, so polling between partial sends lets the host
            // drain the socket and make room for the rest of the batch.
            host.poll();
        }
        while (host.packets_in < want) host.poll();
        host.received.clear();  // the game's reads are not what is measured
        if (!read_all(to, back.data(), back.size())) {
            state.SkipWithError("the relayed packets did not arrive");
            return;
        }
    }
    if (host.packets_in - start != std::uint64_t(state.iterations()) * 64 || back[0] != 2) {
        state.SkipWithError("the host did not relay every packet");
        return;
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * 64);
}
BENCHMARK(BM_HostRelay)->UseRealTime();

}  // namespace
