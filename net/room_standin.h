#pragma once
// The launcher's waiting room, invite codes and this machine's local address. This stand-in
// never opens or joins a room; the room and the search on the local network replace it behind
// the same interface.

#include <string>

/// The launcher's waiting room for online play: no room is ever active, and opening or joining
/// one is refused.
class WaitingRoom final {
public:
    bool active() const { return false; }
    bool open(int /*port*/, const std::string& /*game*/, const std::string& /*name*/,
              std::string* error) {
        *error = "online play is switched off in this version";
        return false;
    }
    bool join(const std::string& /*address*/, int /*port*/, const std::string& /*name*/,
              std::string* error) {
        *error = "online play is switched off in this version";
        return false;
    }
    void close(bool /*starting*/) {}
    void start_game() {}
    void poll() {}
};

/// An invite code's address and port: never one here.
inline bool parse_invite_code(const std::string& /*code*/, int /*default_port*/,
                              std::string* /*address*/, int* /*port*/) {
    return false;
}
/// This machine's address in the local network (none known here).
inline std::string local_ipv4() {
    return std::string();
}
