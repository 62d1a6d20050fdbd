#pragma once
// Running a helper program (argument vector, no shell) and reading what it prints. The process
// layer of module production (platform::Process) takes this place once it is in the tree.

#include <string>
#include <vector>

namespace platform::detail {

/// Starts argv[0] from PATH, waits for it and returns its standard output and exit status;
/// false when it could not be started or ended by a signal.
bool run_and_read(const std::vector<std::string>& argv, std::string* output, int* status);

}  // namespace platform::detail
