# The two commands of the README, and the benchmarks.
#   make test   installs what is missing, checks the sources' format, builds (release and
#               sanitizer builds) and runs every test (the threaded ones once more under
#               ThreadSanitizer), builds and runs the cores' tests with their portable flag
#               forms, and builds the whole tree once with clang++
#   make run    installs what is missing, builds everything and starts the host program
#               (bin/zarn-launcher of the release build) with ARGS
#   make bench  builds and runs the benchmarks, printing their rates and the interpreters'
#               and modules' instruction counts

JOBS      ?= $(shell nproc)
RELEASE   := build/release
SANITIZED := build/asan
THREADED  := build/tsan
CLANG     := build/clang
PORTABLE  := build/portable
CMAKE_GEN := -G Ninja -Wno-dev

.PHONY: deps configure build format-check test test-release test-asan test-tsan test-portable \
	build-clang bench run clean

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

# The cores once more with the portable forms of their flag computations (no x86-64 shortcuts),
# their tests built and run.
$(PORTABLE)/build.ninja: | deps
	cmake -S . -B $(PORTABLE) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 \
		"-DCMAKE_CXX_FLAGS=-DTMS_PORTABLE_FLAGS -DADSP_PORTABLE_FLAGS" \
		"-DZARN_ONLY=platform;games;cpu;cpu/tms;sound"

test-portable: deps $(PORTABLE)/build.ninja
	cmake --build $(PORTABLE) -j $(JOBS)
	cd $(PORTABLE) && ctest -j $(JOBS) --output-on-failure --timeout 600 -LE 'gui|bench'

# The whole tree once more with clang++, only built (both compilers must take every source and
# warn of nothing): unoptimised and without debugging information, which builds fastest.
$(CLANG)/build.ninja: | deps
	CXX=clang++ CC=clang cmake -S . -B $(CLANG) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
		-DCMAKE_CXX_FLAGS_DEBUG= -DCMAKE_C_FLAGS_DEBUG= -DCMAKE_CXX_FLAGS=-Werror

build-clang: deps $(CLANG)/build.ninja
	cmake --build $(CLANG) -j $(JOBS)

# Every tracked C/C++ source must be as the tree's .clang-format writes it (checked after the
# tests, so their results come first).
format-check: deps
	bash scripts/check-format.sh

test: test-tsan test-asan test-release test-portable build-clang format-check

# The rates, then the cores' host instructions per emulated instruction (callgrind).
bench: build
	cmake --build $(RELEASE) --target run_benchmarks
	bash bench/instruction_counts.sh $(RELEASE)

# ARGS are handed to the program, e.g. make run ARGS="--app brava --rom roms/veltobrava.zip".
run: build
	$(RELEASE)/bin/zarn-launcher $(ARGS)

clean:
	rm -rf build
