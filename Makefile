# make demo | make test | make bench: each installs what is missing, builds, then runs.
JOBS ?= $(shell nproc)

.PHONY: deps build build-test demo test bench fuzz format package package-test

deps:
	bash scripts/deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

build-test: deps
	cmake --preset test
	cmake --build --preset test -j $(JOBS)

demo: build
	bash scripts/demo.sh

test: build-test
	ctest --preset test -j $(JOBS)

bench: build
	bash scripts/bench.sh

# The Debian package of the shipped build: build-release/velloro-companions_*.deb.
package: deps
	bash packaging/build-package.sh

# The package installed with apt on a fresh minimal Debian 12 root and run there (root only).
package-test: deps
	bash packaging/tests/package_test.sh

# Each libFuzzer target runs FUZZ_SECONDS (default 60), FUZZ_PARALLEL at a time.
fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	bash scripts/fuzz.sh

format:
	git ls-files '*.cpp' '*.hpp' '*.h' '*.c' | xargs clang-format -i
