// Linked cabinets as separate processes: the link probe run two to four times.

#include "platform/process.h"
#include "tests/net/link_kit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace {

using linkkit::LogFolder;

struct Probe {
    platform::Process process;
    std::string log;
};

// A failed start is only recorded and the Probe is returned either way, so a caller's probes stay
// at index cabinet - 1. The tests print the file folder/name.out when an exit code is wrong.
std::unique_ptr<Probe> run_probe(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& folder, const std::string& name) {
    auto p = std::make_unique<Probe>();
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    p->log = folder + "/" + name + ".out";
    std::string error;
    EXPECT_TRUE(p->process.start(argv, platform::current_environment(), folder, p->log, &error))
        << error;
    return p;
}

// The host's port, once it has written it.
std::string host_port(const std::string& file) {
    // Up to 5000 tries with a 1 ms sleep give the host at least about five seconds. The probe
    // writes a .tmp file and renames it, so text that is not empty is the whole number with its
    // newline.
    for (int k = 0; k < 5000; ++k) {
        const std::string text = kit::read_text(file);
        if (!text.empty()) return text.substr(0, text.find('\n'));
        linkkit::real_sleep_ms(1);
    }
    return "";
}

// The order of the pairs matters: CopiedProbeWritesItsStem erases positions 8 and 9, the
// --log-folder pair. Guests get --port-file too and write the same file, so the host's port has to
// be read before a guest starts.
std::vector<std::string> cabinet_args(int type, int cabinet, int cabinets, const std::string& port,
                                      const std::string& folder) {
    return {"--type",       std::to_string(type),
            "--cabinet",    std::to_string(cabinet),
            "--cabinets",   std::to_string(cabinets),
            "--port",       port,
            "--log-folder", folder,
            "--port-file",  folder + "/port"};
}

struct Race {
    int type, cabinets;
};

class LinkProcesses : public ::testing::TestWithParam<Race> {};

TEST_P(LinkProcesses, EveryCabinetFinishesItsRace) {
    LogFolder log;
    const Race race = GetParam();
    const std::string folder = log.dir.path();
    std::vector<std::unique_ptr<Probe>> probes;
    // The host goes first, on port 0, because the guests need the port it was given.
    probes.push_back(run_probe(ZARN_LINK_PROBE,
                               cabinet_args(race.type, 1, race.cabinets, "0", folder), folder,
                               "cabinet1"));
    const std::string port = host_port(folder + "/port");
    ASSERT_FALSE(port.empty());
    for (int c = 2; c <= race.cabinets; ++c)
        probes.push_back(run_probe(ZARN_LINK_PROBE,
                                   cabinet_args(race.type, c, race.cabinets, port, folder), folder,
                                   "cabinet" + std::to_string(c)));
    for (std::size_t k = 0; k < probes.size(); ++k) {
        ASSERT_TRUE(probes[k]->process.wait(60000));
        // Without --lenient the default 200 cycles need at least 200 - 200/20 = 190 new messages
        // from every other cabinet for exit code 0.
        EXPECT_EQ(probes[k]->process.exit_code(), 0) << kit::read_text(probes[k]->log);
    }
    // The probes share one log folder, so each guest's joining adds one line to the same count:
    // Race{3, 4} expects 3.
    EXPECT_EQ(log.count("has joined as cabinet"), race.cabinets - 1);
}

INSTANTIATE_TEST_SUITE_P(Races, LinkProcesses,
                         ::testing::Values(Race{1, 2}, Race{2, 3}, Race{3, 4}, Race{2, 4}),
                         [](const auto& info) {
                             // Both numbers are needed: type 2 runs with three and with four
                             // cabinets, and googletest rejects duplicate names.
                             return "Type" + std::to_string(info.param.type) + "Cabinets" +
                                    std::to_string(info.param.cabinets);
                         });

TEST(LinkProcesses, KilledGuestEndsOnlyItsConnection) {
    LogFolder log;
    const std::string folder = log.dir.path();
    std::vector<std::unique_ptr<Probe>> probes;
    auto args = [&](int cabinet, const std::string& port) {
        std::vector<std::string> a = cabinet_args(2, cabinet, 3, port, folder);
        // 3000 cycles keep the race going until the kill, and --lenient lets the survivors exit 0
        // although the killed cabinet's messages stop.
        a.insert(a.end(), {"--cycles", "3000", "--lenient"});
        return a;
    };
    probes.push_back(run_probe(ZARN_LINK_PROBE, args(1, "0"), folder, "cabinet1"));
    const std::string port = host_port(folder + "/port");
    ASSERT_FALSE(port.empty());
    probes.push_back(run_probe(ZARN_LINK_PROBE, args(2, port), folder, "cabinet2"));
    // The host numbers guests in the order they join, so cabinet 2 has to be in before cabinet 3
    // starts, or the --cabinet values would not match.
    for (int k = 0; k < 5000 && log.count("has joined as cabinet 2") == 0; ++k)
        linkkit::real_sleep_ms(1);
    probes.push_back(run_probe(ZARN_LINK_PROBE, args(3, port), folder, "cabinet3"));
    for (int k = 0; k < 5000 && log.count("has joined as cabinet 3") == 0; ++k)
        linkkit::real_sleep_ms(1);
    linkkit::real_sleep_ms(100);
    ASSERT_FALSE(probes[2]->process.wait(0));  // still racing
    probes[2]->process.kill_group();
    for (int k = 0; k < 2; ++k) {
        ASSERT_TRUE(probes[k]->process.wait(60000));
        EXPECT_EQ(probes[k]->process.exit_code(), 0) << kit::read_text(probes[k]->log);
    }
    // The text stops before the packet counts, which vary from run to run.
    EXPECT_EQ(log.count("link: the connection to cabinet 3 has ended after "), 1) << log.text();
}

// The log's stem is the program's own name up to its first dot.
TEST(LinkProcesses, CopiedProbeWritesItsStem) {
    LogFolder log;
    const std::string folder = log.dir.path();
    const std::string copy = folder + "/link.probe.x";
    std::filesystem::copy_file(ZARN_LINK_PROBE, copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    kit::TempDir other;
    auto host_args = cabinet_args(2, 1, 2, "0", other.path());
    // Positions 0 to 7 hold type, cabinet, cabinets and port. Without --log-folder the probe does
    // not call set_program_folder, and the copy lies in log.dir, where the count below looks.
    host_args.erase(host_args.begin() + 8, host_args.begin() + 10);  // its own folder's log
    // With 5 cycles the allowance 5/20 is 0, so the host must find a new message in all five.
    host_args.insert(host_args.end(), {"--cycles", "5"});
    auto host = run_probe(copy, host_args, other.path(), "host");
    const std::string port = host_port(other / "port");
    ASSERT_FALSE(port.empty());
    auto guest_args = cabinet_args(2, 2, 2, port, other.path());
    guest_args.insert(guest_args.end(), {"--cycles", "5"});
    auto guest = run_probe(ZARN_LINK_PROBE, guest_args, other.path(), "guest");
    ASSERT_TRUE(host->process.wait(30000));
    ASSERT_TRUE(guest->process.wait(30000));
    EXPECT_EQ(host->process.exit_code(), 0) << kit::read_text(host->log);
    EXPECT_EQ(log.count("[link] link: this game hosts on TCP port " + port), 1) << log.text();
}

}  // namespace
