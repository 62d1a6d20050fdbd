// zarn-launcher: joins its arguments into the one command line the host reads and runs it.

#include "core/host.h"
#include "core/options.h"
#include "platform/http.h"

int main(int argc, char** argv) {
    platform::http::init();  // before any thread: the library's start is not thread-safe
    return win_main(join_command_line(argc, argv));
}
