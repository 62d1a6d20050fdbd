// Game settings, DIP Switches, Network / Link and About pages.

#include "launcher/launcher_logic.h"
#include "launcher/launcher_private.h"
#include "net/net.h"
#include "net/room.h"
#include "net/upnp.h"
#include "net/waiting_room.h"

#include <cmath>
#include <cstdio>

using namespace launcher;
using namespace launcher_detail;

namespace {

/// The Network page's buffers, kept for the whole process.
struct NetworkBuffers {
    // False until network_page is first drawn; that draw copies the name and the address out of
    // the settings. From then on the fields feed the settings, so a name set elsewhere would not
    // show up here.
    bool filled = false;
    char name[32] = {};
    // Position 0 to 2 in kGameTitles, and equally in the id table of network_page.
    int game = 0;
    char invite[128] = {};
    char address[128] = {};
    // Time of the last copy on the clock of now(). The start value lies far enough back for the
    // "Copied." test to fail from the beginning: at now() = 0 the difference is 100, not below 3.
    double copied_at = -100;
};
// A static local, so what has been typed survives a change of page; several LauncherUi objects
// would share it.
NetworkBuffers& network_buffers() {
    static NetworkBuffers buffers;
    return buffers;
}

WaitingRoom& waiting_room() {
    return launcher_room();
}

}  // namespace

/// The launcher's room lives as long as the program and is never destroyed: closing it is
/// network work, which belongs to the launcher's return, not to the static destructors.
WaitingRoom& launcher_room() {
    // The lambda runs at the first call only. It hooks in the two port functions before a caller
    // gets the reference, so a room cannot be opened through it without them. The static itself is
    // a bare pointer, which leaves nothing to destroy at exit.
    static WaitingRoom* room = [] {
        auto* r = new WaitingRoom;
        r->router_open = upnp_open_port;
        r->router_close = upnp_close_port;
        return r;
    }();
    return *room;
}

// Turns a room that is ready into a running game. One call polls once and returns, so it has to be
// called again and again while a room is active. When the room reports that it is starting, its
// role, host and port become the network settings and play_game takes over.
void LauncherUi::room_step() {
    WaitingRoom& room = launcher_room();
    if (in_game || !room.active()) return;
    room.poll();
    if (!room.starting) return;
    NetworkSettings& n = settings->network;
    // Role 1 is the host: link mode 1 and an empty host address. Any other role becomes mode 2
    // with the host's address.
    n.room_link_mode = room.room_role == 1 ? 1 : 2;
    n.room_host = room.room_role == 1 ? std::string() : room.host_address;
    // Replaces the port set on the Network page, as both use the same setting.
    n.port = int(room.port);
    // Copied before the room is closed, so that starting the game does not depend on what the room
    // still holds afterwards.
    const std::string game = room.game_id;
    room.close(true);
    play_game(game_index_of_id(game));
}

// Draws the game choice that the settings page and the DIP page share. During a game it draws
// nothing, so a page that can be open then has to find its game in another way, as dip_page does.
void LauncherUi::game_tabs() {
    if (in_game) return;
    for (int g = 0; g < 3; ++g) {
        if (g) ImGui::SameLine();
        if (ImGui::RadioButton(kGameTitles[g], selected_game() == g)) select_game(g);
        note(kGameTitles[g]);
    }
    ImGui::TextDisabled("Applies to all ROM versions of the selected game.");
}

// Edits two stores on one page. Version, rubber banding and timing are in the settings; the
// operator adjustments are in game_page, a loaded copy of the version's save file that goes back
// through write_game_settings.
void LauncherUi::game_settings_page() {
    game_tabs();
    const int game = selected_game();
    if (game == 1) {
        imgui_compat::SeparatorText("ROM version");
        static const char* const kVersions[2] = {"2.5 (automatic)", "2.4 (manual)"};
        static const char* const kIds[2] = {"tundel-2.5", "tundel-2.4"};
        // Any text other than "tundel-2.5" shows as 2.4, even an unknown one. The setting is
        // rewritten only when the user picks an entry.
        int index = settings->version_tundel == "tundel-2.5" ? 0 : 1;
        if (combo("Version", &index, kVersions, 2)) {
            // The order matters: pending edits are written while the old version is still
            // selected. Clearing the loaded flag afterwards makes the test below fetch the new
            // version's values in the same frame, so the rows do not show those of the version
            // just left.
            write_game_settings();
            settings->version_tundel = kIds[index];
            game_page.loaded = false;
            prepare_save();
            unsaved = true;
        }
        help_marker(
            "Which program of the Velto Tundel ROM set is run: 2.5 (the last one) or 2.4. Each "
            "has its own save file.");
    } else {
        ImGui::TextDisabled(game == 2 ? "ROM version 1.63" : "ROM version 4.5");
    }
    if (!game_page.loaded) load_game_settings();
    imgui_compat::SeparatorText("Opponents");
    const auto& bands = rubberband_entries();
    // The combo wants a plain array of C strings. The table must have at least five entries; the
    // pointers lead into it, not to copies.
    const char* band_names[5];
    for (int i = 0; i < 5; ++i) band_names[i] = bands[std::size_t(i)].name;
    // The setting holds a value, the combo a position: the index is looked up here, and a pick
    // goes back through the same table.
    int band = rubberband_index(game_rubberband(*settings, game));
    if (combo5("Rubber banding", &band, band_names))
        game_rubberband(*settings, game) = bands[std::size_t(band)].value;
    help_marker(game == 2
                    ? "The game gives all opponents less throttle the farther back in the field "
                      "you are (78 % when you are last, less still when you fall behind the "
                      "field) and a little more when you lead (102 %). This scales that; at None "
                      "they drive as they do with you in the middle of the field. The driving AI "
                      "stays as it is. Takes effect at the next start."
                    : "The game gives the opponents more engine power when they are behind you "
                      "(at least +20 %, up to +40 %, more the longer you lead) and less when they "
                      "are ahead. This scales that boost; the random power surges and the driving "
                      "AI stay as they are. Takes effect at the next start.");
    imgui_compat::SeparatorText("Timing");
    static const char* const kTiming[2] = {"Arcade (the machine's own timing)",
                                           "Steady (no slowdowns)"};
    int timing = settings->steady_cadence ? 1 : 0;
    if (combo("Game timing", &timing, kTiming, 2)) settings->steady_cadence = timing == 1;
    help_marker(
        "Arcade: the machine as it was - a picture takes as many refreshes as the board needed, "
        "so busy scenes and the selection screens run slower, as on the cabinet. Steady: every "
        "picture in the same time, without the machine's slowdowns; the game feels faster. Takes "
        "effect at the next start.");
    imgui_compat::SeparatorText("Operator adjustments");
    ImGui::TextWrapped(
        "The operator adjustments the game's service menu offers, edited directly in the save "
        "file so you never need the service menu. They take effect at the next start. The "
        "control calibration is fixed and not listed.");
    if (game_page.factory) ImGui::TextDisabled("%s", kFactoryNote);
    ImGui::Spacing();
    // One control per row. The cases only set next, and the single comparison after the switch
    // decides whether there is an edit, so a new kind needs no write of its own.
    for (const AdjustmentInfo& row : adjustments_of(game)) {
        if (!adjustment_offered(game_page.version, row.number)) continue;
        // ImGui derives a control's identity from its label; the row number keeps two rows of the
        // same name apart.
        ImGui::PushID(row.number);
        ImGui::SetNextItemWidth(260);
        const std::int32_t stored = page_value(game_page, row);
        // A value outside the row's range shows at the nearest limit. The comparison below is with
        // v, not with the stored value, so drawing the page alone changes nothing: with a range of
        // 0 to 5 a stored 9 shows as 5 and stays 9 until another value is chosen.
        const std::int32_t v = std::clamp(stored, row.min, row.max);
        std::int32_t next = v;
        switch (row.kind) {
            case 1:
            case 7: {
                // Kind 7 is stored upside down: 0 is ticked, and removing the tick stores 1. Kind
                // 1 stores the tick as it is.
                bool on = row.kind == 1 ? v != 0 : v == 0;
                if (ImGui::Checkbox(row.name, &on))
                    next = row.kind == 1 ? (on ? 1 : 0) : (on ? 0 : 1);
                break;
            }
            case 2: {
                int shown = v;
                char text[32];
                // The slider moves in raw steps while the text gives seconds: raw 3 reads 3 * 5 +
                // 60 = 75 s. The finished text has no conversion left in it, so ImGui prints it as
                // it stands.
                std::snprintf(text, sizeof text, "%d s", v * 5 + 60);
                if (ImGui::SliderInt(row.name, &shown, row.min, row.max, text)) next = shown;
                break;
            }
            case 3: {
                static const char* const kUnits[2] = {"MPH", "KPH"};
                // Limited once more, whatever range the row has, because it indexes a table of
                // two.
                int unit = std::clamp(v, 0, 1);
                if (ImGui::BeginCombo(row.name, kUnits[unit])) {
                    for (int i = 0; i < 2; ++i)
                        if (ImGui::Selectable(kUnits[i], i == unit)) next = i;
                    ImGui::EndCombo();
                }
                break;
            }
            case 6: {
                static const char* const kPlayers[4] = {"Off", "2 players", "3 players",
                                                        "4 players"};
                // The stored number is one above the index: 1 is "Off", and 3 is "3 players" at
                // index 2, which stores 3 again when picked. A 0 would show as "Off" too.
                const int index = std::clamp(v - 1, 0, 3);
                if (ImGui::BeginCombo(row.name, kPlayers[index])) {
                    for (int i = 0; i < 4; ++i)
                        if (ImGui::Selectable(kPlayers[i], i == index)) next = i + 1;
                    ImGui::EndCombo();
                }
                break;
            }
            default: {
                // Kind 5 and stepped numbers: the control shows a converted value.
                int shown = adjustment_shown(row, v);
                const bool stepped = row.kind != 5 && row.step >= 2;
                // The limits need the same unit as the shown value. With a step of 5, a range of
                // 10 to 50 becomes a slider from 2 to 10; kind 5 has twelve fixed positions
                // instead.
                const int lo = row.kind == 5 ? 0 : stepped ? row.min / row.step : row.min;
                const int hi = row.kind == 5 ? 11 : stepped ? row.max / row.step : row.max;
                if (ImGui::SliderInt(row.name, &shown, lo, hi, stepped ? "%d x 1000" : "%d"))
                    next = adjustment_stored(row, shown);
                break;
            }
        }
        note(row.name);
        // The help text may be null as well as empty, so the pointer is tested first.
        if (row.help && row.help[0]) help_marker(row.help);
        if (next != v) edit_adjustment(row, next);
        ImGui::PopID();
    }
    ImGui::Spacing();
    if (button(*this, "Restore factory values")) {
        restore_factory_values(game_page);
        take_page_status();
    }
    ImGui::SameLine();
    // Comes after the rows and the factory button, so one write covers whatever this frame
    // changed.
    if (game_page.changed) write_game_settings();
    ImGui::TextDisabled("Changes are written to this version's file in nvram/ immediately.");
    if (!status.empty()) ImGui::TextDisabled("%s", status.c_str());
}

// Works directly on the game's 16-bit switch word: w refers into the settings, so a changed
// control changes the setting at once, and the comparison at the end finds out whether there is
// something to save.
void LauncherUi::dip_page() {
    game_tabs();
    // Without the game tabs the running version decides whose switches are shown, not the
    // launcher's selection.
    const int game = in_game ? game_of_version(settings->version) : selected_game();
    std::uint16_t& w = game_switches(*settings, game);
    const std::uint16_t before = w;
    ImGui::TextWrapped(
        "The cabinet's DIP switch blocks SW2 (operator) and SW3 (coinage), as listed by the "
        "game's driver. Changes apply at the next start.");
    imgui_compat::SeparatorText("SW2");
    if (game == 2) {
        dip_bit(*this, "Gear shifter switch", w, 0x0002, "Normally closed", "Normally open");
        dip_bit(*this, "Trophy girls", w, 0x0004, "Present", "Missing");
        dip_bit(*this, "Road kill", w, 0x0008, "Present", "Missing");
        dip_bit(*this, "Link", w, 0x0020, "Disabled", "Enabled");
        help_marker(
            "Link play is not implemented: enabled, the game waits for the other cabinets at its "
            "start.");
        static const char* const kMachines[4] = {"4", "3", "2", "1"};
        // Bits 6 and 7, counting backwards: 0 is machine 4 and 3 is machine 1. The table is in
        // reverse order so that the field's value serves as the index unchanged.
        int machine = bit_field(w, 6, 3);
        ImGui::SetNextItemWidth(220);
        if (combo4("Link machine", &machine, kMachines)) w = with_bit_field(w, 6, 3, machine);
        imgui_compat::SeparatorText("SW3");
        // Krayle has its own coinage coding and country list, hence a pair of helpers separate
        // from coinage_index and with_coinage.
        int country = krayle_coinage_index(w);
        ImGui::SetNextItemWidth(220);
        if (combo("Coinage", &country, kKrayleCountries.data(), int(kKrayleCountries.size())))
            w = with_krayle_coinage(w, country);
    } else {
        if (game == 1) {
            static const char* const kNumbers[4] = {"1", "2", "3", "4"};
            // Velto Tundel keeps the cabinet's number in bits 0 and 1, one less than shown. Velto
            // Brava uses bit 0 alone, for master or slave.
            int number = bit_field(w, 0, 3);
            ImGui::SetNextItemWidth(220);
            if (combo4("Link number", &number, kNumbers)) w = with_bit_field(w, 0, 3, number);
        } else {
            dip_bit(*this, "Link status", w, 0x0001, "Master", "Slave");
            help_marker("Dual-cabinet link role (link play is not implemented yet).");
        }
        dip_bit(*this, "Linking", w, 0x0004, "Off", "On");
        if (game == 1) {
            static const char* const kLinked[3] = {"2", "3", "4"};
            int linked = games_linked_index(w);
            ImGui::SetNextItemWidth(220);
            // The field holds the number of cabinets less one: "3" is index 1 and stores 2, which
            // sets 0x0010. In Velto Brava that same bit is Freeze, so the two branches must stay
            // apart.
            if (combo("Games linked", &linked, kLinked, 3)) w = with_bit_field(w, 3, 3, linked + 1);
        } else {
            dip_bit(*this, "Freeze", w, 0x0010, "Off", "On");
        }
        dip_bit(*this, "Cabinet", w, 0x0020, "Upright", "Sitdown");
        help_marker("Sitdown enables the seat / motion related screens.");
        if (game == 0) {
            dip_bit(*this, "Motion", w, 0x0040, "On", "Off");
            help_marker(
                "Enable motion platform (the game then tests the motion hardware at boot).");
        }
        dip_bit(*this, "Service mode", w, 0x0080, "Normal", "Service");
        imgui_compat::SeparatorText("SW3");
        dip_bit(*this, "Coin counters", w, 0x0100, "1", "2");
        const auto& entries = coinage_entries();
        // Negative when the coinage bits match no entry. The preview then reads "Custom", and the
        // bits stay as they are until an entry is picked.
        const int current = coinage_index(w);
        ImGui::SetNextItemWidth(220);
        if (ImGui::BeginCombo("Coinage",
                              current < 0 ? "Custom" : entries[std::size_t(current)].name)) {
            for (std::size_t i = 0; i < entries.size(); ++i)
                if (ImGui::Selectable(entries[i].name, int(i) == current))
                    w = with_coinage(w, int(i));
            ImGui::EndCombo();
        }
        note("Coinage");
    }
    ImGui::Spacing();
    // Shows the changes made above in this frame; a click on Defaults appears here one frame
    // later.
    ImGui::Text("DSW = 0x%04X", w);
    // Replaces the whole word, SW2 and SW3 together.
    if (button(*this, "Defaults")) w = dip_defaults(game);
    if (w != before) unsaved = true;
}

void LauncherUi::network_page() {
    NetworkSettings& n = settings->network;
    NetworkBuffers& b = network_buffers();
    if (!b.filled) {
        // The "%s" keeps a percent sign in the name from being read as a format. Longer text is
        // cut to fit: 31 bytes for the name, 127 for the address.
        std::snprintf(b.name, sizeof b.name, "%s", n.name.c_str());
        std::snprintf(b.address, sizeof b.address, "%s",
                      n.address.empty() ? "auto" : n.address.c_str());
        b.filled = true;
    }
    ImGui::TextWrapped(
        "Linked play: races between cabinets, as the games have them - two in Velto Brava, up to "
        "four in Velto Tundel and Krayle.");
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0f, 0.7f, 0.2f, 1.0f));
    ImGui::TextWrapped(
        "Work in progress: online play is switched off in this version. Linked play in the local "
        "network is unfinished too: expect games that do not find each other, lose the "
        "connection or run out of step.");
    ImGui::PopStyleColor();
    ImGui::Spacing();
    imgui_compat::SeparatorText("Online");
    // What follows, up to the matching EndDisabled, is drawn grey and takes no input. The two
    // calls must stay paired, or the local network part would be grey as well.
    ImGui::BeginDisabled(true);
    WaitingRoom& room = waiting_room();
    ImGui::TextDisabled(
        "Players elsewhere. One opens a room and passes on its invite code; the others join; the "
        "host starts the game for all.");
    ImGui::SetNextItemWidth(300);
    if (ImGui::InputText("Your name", b.name, sizeof b.name)) {
        n.name = b.name;
        unsaved = true;
    }
    note("Your name");
    ImGui::SetNextItemWidth(300);
    ImGui::Combo("Game", &b.game, kGameTitles, 3);
    note("Game");
    // Same order as kGameTitles, since one index serves both; room_step later turns the room's id
    // back into an index.
    static const char* const kIds[3] = {"brava", "tundel", "krayle"};
    if (button(*this, "Open a room", ImVec2(220, 0))) {
        std::string error;
        status.clear();
        // Two places for Velto Brava, four for the other games. The status was cleared just
        // before, so an older message does not outlast a room that opened.
        if (!room.open(std::uint32_t(n.port), kIds[b.game], n.name, b.game == 0 ? 2 : 4, n.upnp,
                       &error))
            status = "The room could not be opened: " + error + ".";
    }
    help_marker(
        "You are the host. Your launcher asks the router to let the others in and shows the "
        "invite code to pass on.");
    ImGui::Spacing();
    ImGui::SetNextItemWidth(300);
    ImGui::InputText("Invite code", b.invite, sizeof b.invite);
    note("Invite code");
    help_marker("The code the host gives you (like R4WT-8JNC-5HVB).");
    if (button(*this, "Join the room", ImVec2(220, 0))) {
        std::string address, error;
        // Starts as the port from the settings, and the parser gets a pointer to it along with the
        // address. A code that does not parse ends the attempt before join is tried.
        std::int32_t port = n.port;
        if (!parse_invite_code(b.invite, &address, &port))
            status = "That is not an invite code.";
        else if (!room.join(address, std::uint32_t(port), n.name, &error))
            status = "Not joined: " + error + ".";
    }
    ImGui::Spacing();
    ImGui::EndDisabled();
    imgui_compat::SeparatorText("Local network");
    // The mode is 0 for off, 1 for master and 2 for slave; the box shows only whether it is 0.
    bool local = n.mode != 0;
    if (check(*this, "Local network", &local)) n.mode = local_network_mode(local);
    help_marker(
        "For cabinets that stand together in one network, for example two machines side by "
        "side. Off: every game runs by itself. On: this cabinet's games link with the other "
        "cabinets every time they start, without anything to do here again.");
    if (n.mode != 0) {
        static const char* const kRoles[2] = {"Master", "Slave"};
        int role = n.mode == 2 ? 1 : 0;
        ImGui::SetNextItemWidth(300);
        // Index 1, "Slave", becomes mode 2. The test below already sees the new mode, so the
        // fields change in the same frame.
        if (combo("This cabinet is", &role, kRoles, 2)) n.mode = role + 1;
        help_marker(
            "One cabinet is the master, every other one a slave. Start the master's game first.");
        if (n.mode == 2) {
            static const char* const kCabinets[3] = {"2", "3", "4"};
            int cabinet = cabinet_index(n.cabinet);
            ImGui::SetNextItemWidth(300);
            // Slaves count from 2, as the master is cabinet 1: index 1 stores 1 + 2 = 3.
            if (combo("Cabinet number", &cabinet, kCabinets, 3)) n.cabinet = cabinet + 2;
            help_marker(
                "The master is cabinet 1; each slave has another number. Velto Brava links two "
                "cabinets: its slave is 2.");
            ImGui::SetNextItemWidth(300);
            if (ImGui::InputText("Master's address", b.address, sizeof b.address)) {
                // An emptied field is stored as "auto" while the buffer stays empty, which lets
                // the user clear it and type an address.
                n.address = b.address[0] ? b.address : "auto";
                unsaved = true;
            }
            note("Master's address");
            help_marker(
                "\"auto\": the slave finds the master in the network by itself when a game "
                "starts. Or the master's address, for example 192.168.1.20.");
        } else {
            ImGui::TextDisabled("Cabinet number 1.  This cabinet's address: %s",
                                local_ipv4().c_str());
        }
        ImGui::SetNextItemWidth(300);
        if (ImGui::InputInt("Port", &n.port, 0, 0)) unsaved = true;
        note("Port");
        // Stands outside the test for an edit, so a port that was already out of range in the
        // settings is corrected too when these fields are drawn.
        n.port = clamp_port(n.port);
        help_marker("The same on all cabinets (TCP and UDP).");
    }
    ImGui::Spacing();
    imgui_compat::SeparatorText("Trouble");
    if (button(*this, "Copy the network log", ImVec2(220, 0))) {
        ImGui::SetClipboardText(net_log_tail(16000).c_str());
        b.copied_at = now();
    }
    help_marker(
        "network.log beside the programs: every step of opening, finding and joining a room and "
        "of the link in the game, with the time and Linux' error. Paste it into a message when a "
        "connection does not work.");
    // A click at 50 s shows the word from that frame until just before 53 s; no timer has to be
    // stopped.
    if (now() - b.copied_at < 3) {
        ImGui::SameLine();
        ImGui::TextDisabled("Copied.");
    }
}

void LauncherUi::about_page() {
    ImGui::TextWrapped("Velto Brava, Velto Tundel and Krayle for Linux");
    ImGui::TextDisabled("Zarn Launcher - made by its contributors");
    ImGui::Spacing();
    ImGui::TextWrapped(
        "The code of both processors of the arcade board runs as x86 code made from the ROMs, "
        "with a GPU renderer, widescreen, force feedback and this launcher around it. Your own "
        "ROM sets are needed.");
    ImGui::TextWrapped(
        "The recompiled code comes as one module per ROM version in the modules folder, loaded "
        "when a game starts; \"vireva.log\" beside the program tells what was done at each "
        "start.");
    ImGui::Spacing();
    // Both texts go through "%s", so a percent sign in them would print as it is. Indent and
    // Unindent must stay paired, or later entries would creep to the right.
    auto entry = [](const char* title, const char* text) {
        ImGui::TextColored(ImVec4(0.55f, 0.8f, 1.0f, 1.0f), "%s", title);
        ImGui::Indent();
        ImGui::TextWrapped("%s", text);
        ImGui::Unindent();
    };
    imgui_compat::SeparatorText("The game");
    entry("Velto Brava", "The arcade game, with the rights of its makers.");
    entry("Velto Tundel", "The arcade game, with the rights of its makers.");
    entry("Krayle", "The arcade game, with the rights of its makers.");
    entry("Game source code", "The game program's own source served as the reference.");
    entry("Launcher artwork", "The launcher's pictures are drawn for this project.");
    entry("Game logos", "The logos are drawn for this project.");
    imgui_compat::SeparatorText("Made possible by");
    entry("The board's reference emulation",
          "Its contributors' board driver, CPU cores and sound emulation define what every "
          "instruction does (BSD-3-Clause).");
    imgui_compat::SeparatorText("Libraries and licences");
    entry("Dear ImGui 1.86", "MIT licence; this launcher.");
    entry("SDL2", "zlib licence; windows, input, audio and haptics.");
    entry("zlib and minizip", "zlib licence; zip archives and PNG.");
    entry("FreeType", "FreeType licence; the launcher's font.");
    entry("volk", "MIT licence; the Vulkan loader's entry points.");
    entry("DejaVu fonts", "Bitstream Vera licence; the launcher's font.");
    entry("Linux APIs",
          "OpenGL, Vulkan, audio and input as shipped with the system and the "
          "graphics driver.");
    ImGui::Spacing();
    ImGui::TextDisabled("The full licence texts are in LICENSES.txt next to the program.");
}
