#pragma once
// The desktop's helper programs (zenity, xdg-open): found on PATH and run as child processes.

#include <functional>
#include <string>
#include <vector>

namespace platform::detail {

/// The program's path on PATH, empty when it is not there.
std::string find_on_path(const std::string& name);

/// Runs a helper program (no shell) until it ends; its exit code, and what it printed in
/// `output` (standard output and error share the process layer's log file). -1 when it could
/// not be started. `keep_waiting` is asked every few milliseconds until then; when it answers
/// false the helper is ended (with everything it started) and the answer is -1.
int run_helper(const std::vector<std::string>& argv, std::string* output,
               const std::function<bool()>& keep_waiting = {});

/// A message box by zenity: true when it was shown, with the answer (IDOK, IDCANCEL, IDYES or
/// IDNO) in `answer`.
bool zenity_message_box(const std::string& text, const std::string& caption, unsigned flags,
                        int* answer);

}  // namespace platform::detail
