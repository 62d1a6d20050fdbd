// The waiting room on 127.0.0.1: one poll of a host with three guests in its room, and one
// poll of a guest, as the launcher runs them once a frame (a 144 Hz frame is 6.9 ms).

#include "net/waiting_room.h"
#include "platform/platform.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

namespace {

/// A host's room of the second game with three guests in it, the network log in a folder of
/// its own.
struct FullRoom {
    WaitingRoom host;
    std::unique_ptr<WaitingRoom> guests[3];
    std::string error;
    std::string folder;

    ~FullRoom() {
        host.close(false);
        for (auto& g : guests)
            if (g) g->close(false);
        platform::set_program_folder("");
        if (!folder.empty()) std::filesystem::remove_all(folder);
    }
    bool open() {
        char name[] = "/tmp/zarn-room-bench-XXXXXX";
        if (!::mkdtemp(name)) return false;
        folder = name;
        platform::set_program_folder(folder);
        if (!host.open(0, "tundel", "Host", 4, false, &error)) return false;
        for (auto& g : guests) {
            g = std::make_unique<WaitingRoom>();
            if (!g->join("127.0.0.1", host.port, "Guest", &error)) return false;
        }
        for (int i = 0; i < 2000; ++i) {
            poll_all();
            bool in = host.members.size() == 3;
            for (auto& g : guests) in = in && g->own_cabinet != 0 && g->roster.size() == 4;
            if (in) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        error = "the guests did not get into the room";
        return false;
    }
    void poll_all() {
        host.poll();
        for (auto& g : guests) g->poll();
    }
};

void BM_HostPoll(benchmark::State& state) {
    FullRoom room;
    if (!room.open()) {
        state.SkipWithError(room.error.c_str());
        return;
    }
    for (auto _ : state) room.host.poll();
    // Every poll still served all three guests.
    if (room.host.members.size() != 3 || room.host.roster.size() != 4) {
        state.SkipWithError("a guest was lost");
        return;
    }
    state.counters["per_poll"] = benchmark::Counter(
        double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HostPoll)->UseRealTime();

void BM_GuestPoll(benchmark::State& state) {
    FullRoom room;
    if (!room.open()) {
        state.SkipWithError(room.error.c_str());
        return;
    }
    WaitingRoom& guest = *room.guests[0];
    for (auto _ : state) guest.poll();
    if (!guest.active() || guest.own_cabinet == 0 || guest.roster.size() != 4) {
        state.SkipWithError("the guest left the room");
        return;
    }
    state.counters["per_poll"] = benchmark::Counter(
        double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GuestPoll)->UseRealTime();

}  // namespace
