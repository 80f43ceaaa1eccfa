# make run   — builds an optimised server and runs it on the default data directory
# make test  — builds with sanitizers and runs every test, then checks the optimised server's error reports
# make bench — builds optimised and prints the benchmark figures
# make fuzz  — builds the fuzz targets for AFL++ and runs each for FUZZ_SECONDS (60)
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup build run test bench fuzz clean

setup:
	@scripts/setup

build/release/build.ninja: | setup
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMO_TESTS=OFF -DVELMO_BENCH=ON $(CMAKE_FLAGS)

build/test/build.ninja: | setup
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMO_SANITIZE=ON $(CMAKE_FLAGS)

build: setup build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target velmo

run: build
	build/release/cmd/velmo/velmo run $(ARGS)

# After the tests, the program `make run` makes: its error reports name their
# frames' files and lines.
test: setup build/test/build.ninja build/release/build.ninja
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure -j $(JOBS)
	cmake --build build/release -j $(JOBS) --target velmo
	cmd/velmo/e2e/frames.sh build/release/cmd/velmo/velmo build/release/frames_road || [ $$? -eq 77 ]

bench: setup build/release/build.ninja
	cmake --build build/release -j $(JOBS)
	bench/run build/release

fuzz: setup
	scripts/fuzz $(TARGETS)

clean:
	rm -rf build
