# The two commands of the README, and the benchmarks.
#   make test   installs what is missing, checks the sources' format, builds (release and
#               sanitizer builds) and runs every test (the threaded ones once more under
#               ThreadSanitizer)
#   make run    installs what is missing, builds everything and starts the host program
#               (bin/zarn-launcher of the release build) with ARGS
#   make bench  builds and runs the benchmarks, printing their rates and the interpreters'
#               instruction counts

JOBS      ?= $(shell nproc)
RELEASE   := build/release
SANITIZED := build/asan
THREADED  := build/tsan
CMAKE_GEN := -G Ninja -Wno-dev

.PHONY: deps configure build format-check test test-release test-asan test-tsan bench run clean

deps:
	@bash scripts/install-deps.sh

$(RELEASE)/build.ninja: | deps
	cmake -S . -B $(RELEASE) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(SANITIZED)/build.ninja: | deps
	cmake -S . -B $(SANITIZED) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DZARN_SANITIZE=address

build: deps $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS)

# Tests labelled "gui" need a window: they run under xvfb-run, on a 1024 x 768 screen.
XVFB := xvfb-run -a -s "-screen 0 1024x768x24"

test-release: build
	cd $(RELEASE) && ctest -j $(JOBS) --output-on-failure --timeout 600 -LE gui
	cd $(RELEASE) && $(XVFB) ctest --output-on-failure --timeout 600 -L gui

test-asan: deps $(SANITIZED)/build.ninja
	cmake --build $(SANITIZED) -j $(JOBS)
	cd $(SANITIZED) && ctest -j $(JOBS) --output-on-failure --timeout 900 -LE 'nosan|gui'
	cd $(SANITIZED) && $(XVFB) ctest --output-on-failure --timeout 900 -L gui -LE nosan

# Tests labelled "threads" run once more under ThreadSanitizer.
$(THREADED)/build.ninja: | deps
	cmake -S . -B $(THREADED) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DZARN_SANITIZE=thread

test-tsan: deps $(THREADED)/build.ninja
	cmake --build $(THREADED) -j $(JOBS)
	cd $(THREADED) && ctest -j $(JOBS) --output-on-failure --timeout 900 -L threads

# Every tracked C/C++ source must be as the tree's .clang-format writes it (checked after the
# tests, so their results come first).
format-check: deps
	bash scripts/check-format.sh

test: test-tsan test-asan test-release format-check

# The rates, then the interpreters' host instructions per emulated instruction (callgrind).
bench: build
	cmake --build $(RELEASE) --target run_benchmarks
	bash bench/instruction_counts.sh $(RELEASE)

# ARGS are handed to the program, e.g. make run ARGS="--app brava --rom roms/veltobrava.zip".
run: build
	$(RELEASE)/bin/zarn-launcher $(ARGS)

clean:
	rm -rf build
