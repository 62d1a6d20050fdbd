// Linked play in the host program: the link's start before the game window opens, the end of
// a joined game whose host has gone, and the link's lines at the end of a run.

#include "core/host_private.h"
#include "net/net.h"
#include "net/room.h"

#include <cstdio>

using namespace platform;

// Ties the board's comm object to the network settings and to the run's state. The LAN search
// stores the address it finds in the settings, the link's start opens the connection from them,
// and the start leaves the mode and cabinet number for the later watch and the exit line. The
// waits test the quit flag on each round, so a quit request ends them before their time limit. The
// game id keeps rooms of different games apart and is "brava" when neither game flag is set.
const char* Host::link_game_id() const {
    return is_krayle ? "krayle" : is_tundel ? "tundel" : "brava";
}

bool Host::find_link_host() {
    NetworkSettings& net = settings.network;
    const std::string game = link_game_id();
    const double start = clock_ms();
    // The limit is tested between searches only: one begun at 19.9 s is still finished.
    while (clock_ms() - start < 20000 && !window_state().quit_requested) {
        for (const RoomInfo& room : find_lan_rooms(std::uint16_t(net.port), 700)) {
            if (room.game_id != game) continue;
            net_log("local network: the master's game of %s is at %s", game.c_str(),
                    room.address.c_str());
            // Only the address is taken over; the port stays the configured one, which the search
            // used too.
            net.address = room.address;
            return true;
        }
        if (window) pump_messages();
    }
    append_log(settings.version +
               " link: no first cabinet found in the network - this game runs by itself\n");
    net_log(
        "local network: no master's game of %s answered on UDP port %d within 20 seconds - "
        "this game runs by itself",
        game.c_str(), net.port);
    // A quit request ends here as well, so false does not always mean a time-out.
    return false;
}

// The comm settings are written before the start, the DIP word after it, because a guest may learn
// its cabinet number only from the host.
void Host::start_link(int mode) {
    ZarnUnit& b = *board;
    NetworkSettings& net = settings.network;
    // The third game does not wait for the others' messages; the first links two cabinets.
    b.comm.framesync_setting = net.framesync && !is_krayle;
    const bool counts = is_tundel || is_krayle;
    b.comm.cabinets_setting = counts ? net.cabinets : 2;
    // The address may be an invite code or "host:port": a valid one gives address and port.
    if (mode == 2) {
        std::string address;
        std::int32_t port = net.port;
        if (parse_invite_code(net.address, &address, &port)) {
            net.address = address;
            net.port = port;
        }
    }
    std::string error;
    if (!b.comm.start(mode == 1, net.address, std::uint32_t(net.port), &error)) {
        show_error("Linked play is off: " + error + ".", MB_ICONWARNING, false);
        // Leaving before link_run_mode is set keeps watch_link_host idle and the DIP word
        // unchanged.
        return;
    }
    link_run_mode = mode;
    int cabinet = mode == 1 ? 1 : net.cabinet;
    int count = counts ? net.cabinets : 2;
    if (mode == 2) {
        // The host tells a guest its cabinet with its first packet.
        const double start = clock_ms();
        // host_cabinet stays 0 until the host has answered; the loop polls for it itself, with a
        // 30 ms sleep between rounds.
        while (b.comm.host_cabinet == 0 && clock_ms() - start < 15000 &&
               !window_state().quit_requested) {
            b.comm.poll();
            if (window) pump_messages();
            sleep_ms(30);
        }
        if (b.comm.host_cabinet == 0) {
            net_log(
                "link: the host's game at %s:%d has not answered within 15 seconds - this "
                "game starts anyway and keeps trying",
                net.address.c_str(), net.port);
        } else if (net.room_link_mode != 0) {
            // With room_link_mode 0 the configured number stands: a guest set to cabinet 3 stays 3
            // even if the host names 2.
            cabinet = b.comm.host_cabinet;
            count = counts ? b.comm.host_cabinets : 2;
        }
    }
    link_cabinet = cabinet;
    net_log(
        "link: %s starts as cabinet %d of %d (%s); settings: steady_cadence %d, display_sync "
        "%d, vsync %d, draw distance %d, rubber band %d",
        settings.version.c_str(), cabinet, count, cabinet == 1 ? "master" : "slave",
        int(settings.steady_cadence), int(settings.video.display_sync), int(settings.video.vsync),
        settings.video.draw_distance, settings.rubberband);
    // Cabinet and count must be final here, since the switches are derived from both.
    settings.switches = b.dip_word(settings.switches, cabinet, count);
    b.comm.reset();
    if (mode == 1) {
        b.comm.find_query = kRoomQuery;
        b.comm.room_reply = room_datagram(link_game_id(), net.port, count, 1, net.name);
    }
}

void Host::watch_link_host() {
    if (link_run_mode != 2 || !board->comm.active() || window_state().quit_requested) return;
    if (board->comm.connection_count() > 0) {
        link_host_seen = true;
        return;
    }
    // No connection is normal before the first contact. Counts of 0, 0, 1, 0 end the game only at
    // the last 0.
    if (!link_host_seen) return;
    net_log("link: the host is gone - this game ends (\"Host disconnected\")");
    if (!opt.autoplay)
        show_error(
            "Host disconnected.\n\nThe host's game has ended or the connection to it was "
            "lost.",
            MB_ICONINFORMATION, true);
    // The quit flag also makes the next call return at once, so the message appears once.
    window_state().quit_requested = true;
}

// Reads the live comm object, so it has to run while the board exists and the link is active.
std::string Host::link_exit_line() const {
    const ZarnComm& comm = board->comm;
    if (!comm.active()) return std::string();
    const int connected = int(comm.connection_count());
    const auto in = static_cast<unsigned long long>(comm.packets_in);
    const auto out = static_cast<unsigned long long>(comm.packets_out);
    net_log(
        "link: the game ends - %s, cabinet %d, %d connected at the end, packets in %llu out "
        "%llu",
        link_run_mode == 1 ? "hosted" : "joined", link_cabinet, connected, in, out);
    char line[256];
    std::snprintf(line, sizeof line,
                  "%s link: %s, cabinet %d, %d connected at the end, packets in %llu out %llu\n",
                  settings.version.c_str(),
                  link_run_mode == 1 ? "hosted the room" : "joined a room", link_cabinet, connected,
                  in, out);
    return line;
}
