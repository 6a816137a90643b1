# The two commands of the README:
#   make demo   builds vtapa and runs the demo
#   make test   builds vtapa and runs the whole test suite
# Both install the Debian packages they need when they are missing.

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build demo test fuzz-smoke clean format

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DVTAPA_WERROR=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	@scripts/demo.sh $(BUILD)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 900
	@$(MAKE) --no-print-directory fuzz-smoke

# The fuzz harnesses, built with clang and libFuzzer, each run for a few seconds.
fuzz-smoke: deps
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)-fuzz -DVTAPA_WERROR=ON -DVTAPA_FUZZ=ON \
	    -DVTAPA_TESTS=OFF -DVTAPA_BENCH=OFF >/dev/null
	cmake --build $(BUILD)-fuzz -j $(JOBS) --target fuzz_all
	@scripts/fuzz-smoke.sh $(BUILD)-fuzz

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h' '*.c')

clean:
	rm -rf $(BUILD) $(BUILD)-fuzz
