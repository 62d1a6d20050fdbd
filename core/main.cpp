// zarn-launcher: joins its arguments into the one command line the host reads and runs it.

#include "core/host.h"
#include "core/options.h"
#include "net/lobby.h"
#include "platform/http.h"

int main(int argc, char** argv) {
    platform::http::init();  // before any thread: the library's start is not thread-safe
    const int code = win_main(join_command_line(argc, argv));
    room_thread().stop();  // removes a hosted room from the lobby and the router
    return code;
}
