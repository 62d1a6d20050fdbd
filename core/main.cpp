// zarn-launcher: joins its arguments into the one command line the host reads and runs it.

#include "core/host.h"
#include "core/options.h"

int main(int argc, char** argv) {
    return win_main(join_command_line(argc, argv));
}
