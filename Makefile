# Entry points for a fresh Debian machine.  `make test` installs what is
# missing, builds the sanitized test build and runs every test; `make run`
# builds the programs and synchronizes two sample replicas.
JOBS ?= $(shell nproc)

.PHONY: all deps build test test-windows bench run clean windows

all: build

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS)

test: deps
	cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZINTRA_SANITIZE=ON
	cmake --build build-test -j $(JOBS)
	cd build-test && ctest --output-on-failure -j $(JOBS)
	$(MAKE) test-windows

# The Windows half: the cross build's test binaries and programs under
# wine (label "wine"), the Linux zintra-text of build-test reading the
# replicas the Windows one synchronized.
test-windows: deps
	cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
	  -DZINTRA_LINUX_ZINTRA_TEXT=$(CURDIR)/build-test/src/programs/zintra-text
	cmake --build build-win -j $(JOBS)
	cd build-win && ctest --output-on-failure -j $(JOBS) -L wine

# The Windows programs (text interface only), cross-built with mingw-w64
# into build-win: zintra-text.exe and zintra.exe.
windows: deps
	cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release
	cmake --build build-win -j $(JOBS)

run: build
	bash scripts/demo-sync.sh build/src/programs/zintra-text

bench: build
	for b in build/bench/bench_*; do echo "== $$b"; "$$b"; done

clean:
	rm -rf build build-test build-win
