#pragma once
// What the host's tests share: a program folder with the synthetic game's ROM set (drawing its
// inputs) and its module, and whole runs of the host, in this process or in a child process
// (a bound module stays for the process, so runs that need a fresh registry take a child).

#include "core/host.h"
#include "platform/platform.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/kit/romset/synthetic_game.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace host_test {

/// A program folder for one test: the set as "veltobrava.zip" (version 4.4, a merged set), and
/// a "velto.ini" that switches the sound off (the runs need no audio device) and keeps a hosting
/// run from asking the router.
class ProgramFolder {
public:
    ProgramFolder() {
        platform::set_program_folder(dir.path());
        kit::write_text(dir / "velto.ini", "[audio]\nenabled = 0\n[network]\nupnp = 0\n");
        clear_installed_rom_rows();
        kit::SyntheticGameOptions options;
        options.draw_inputs = true;
        options.motor = true;
        set = kit::synthetic_game_set("4.4", &layout, options);
        set.program_in_folder = true;
        files = kit::write_rom_set(zip(), set);
    }
    ~ProgramFolder() {
        platform::set_program_folder("");
        clear_installed_rom_rows();
    }

    std::string zip() const { return dir / "veltobrava.zip"; }
    /// Puts a module file at modules/4.4.so.
    void install_module(const char* path) const {
        std::filesystem::create_directories(dir / "modules");
        std::filesystem::copy_file(path, dir / "modules/4.4.so",
                                   std::filesystem::copy_options::overwrite_existing);
    }
    std::string log() const { return kit::read_text(dir / "vireva.log"); }
    /// The usual command line of a headless run of `frames` frames with a screenshot.
    std::string shot_line(int frames) const {
        return "--shot " + (dir / "s.png") + " --app brava --version 4.4 --rom " + zip() +
               " --backend cpu --autoplay --bench --steady 0 --no-fastboot --shot-frames " +
               std::to_string(frames);
    }

    kit::TempDir dir;
    kit::SyntheticGameLayout layout{};
    kit::RomSetLayout set;
    std::vector<kit::RomFile> files;
};

struct ChildRun {
    int code = -1;
    std::string err;  ///< standard error of the run
};

/// Runs `body` (which returns an exit code) in a child process with standard error captured.
inline ChildRun in_child(const std::string& err_path, const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (std::FILE* f = std::freopen(err_path.c_str(), "w", stderr)) (void)f;
        const int code = body();
        std::fflush(nullptr);
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ChildRun r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.err = kit::read_text(err_path);
    return r;
}

/// A headless run: null windows, boxes on standard error.
inline int headless_run(const std::string& line) {
    platform::use_null_windows(true);
    platform::use_headless_message_boxes(true);
    const int code = win_main(line);
    platform::use_null_windows(false);
    return code;
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace host_test
