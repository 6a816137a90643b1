# SPDX-License-Identifier: Apache-2.0
# The two commands of the README:
#   make demo   builds vtapa and runs the demo
#   make test   builds vtapa and runs the whole test suite
# Both install the Debian packages they need when they are missing. Besides:
#   make debs   builds the Debian packages into $(BUILD)-deb/debs/
#   make windows  builds vtapa.dll for 32-bit Windows into $(BUILD)-win/ (docs/windows.md)

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

# Tests that exercise threads, run again under ThreadSanitizer (and the targets they need); the
# shared store's test runs the event loops' own PostgreSQL lookups under it.
TSAN_TARGETS ?= unit_platform unit_p2g_netns unit_server_netns integration_auth_concurrency \
    integration_browser_host integration_site_shared_store
TSAN_TESTS ?= ^(unit_platform|unit_p2g_netns|unit_server_netns|integration_auth_concurrency|integration_browser_host|integration_site_shared_store)$$

.PHONY: all deps build demo test fuzz-smoke asan tsan debs debs-test windows windows-test clean \
    format

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DVTAPA_WERROR=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# The demo's Windows host needs vtapa.dll and host.exe beside the build folder.
demo: build windows
	@scripts/demo.sh $(BUILD)

# Every stage runs to its end; the last line sums up the tests of all stages and the time.
test: build
	@scripts/run-tests.sh $(BUILD) $(JOBS) $(MAKE)

# The unit and integration suites again under AddressSanitizer (with LeakSanitizer) and
# UndefinedBehaviorSanitizer.
asan: deps
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)-asan -DVTAPA_WERROR=ON \
	    -DVTAPA_SANITIZE=address,undefined -DVTAPA_BENCH=OFF >/dev/null
	cmake --build $(BUILD)-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    ctest --test-dir $(BUILD)-asan --output-on-failure -j $(JOBS) --timeout 900 -E '^demo$$'

# The tests that exercise threads under ThreadSanitizer.
tsan: deps
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)-tsan -DVTAPA_WERROR=ON \
	    -DVTAPA_SANITIZE=thread -DVTAPA_BENCH=OFF >/dev/null
	cmake --build $(BUILD)-tsan -j $(JOBS) --target vtapa vtapa_tool $(TSAN_TARGETS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(BUILD)-tsan --output-on-failure -j $(JOBS) \
	    --timeout 900 -R '$(TSAN_TESTS)'

# The fuzz harnesses, built with clang and libFuzzer, each run for a few seconds.
fuzz-smoke: deps
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)-fuzz -DVTAPA_WERROR=ON -DVTAPA_FUZZ=ON \
	    -DVTAPA_TESTS=OFF -DVTAPA_BENCH=OFF >/dev/null
	cmake --build $(BUILD)-fuzz -j $(JOBS) --target fuzz_all
	@scripts/fuzz-smoke.sh $(BUILD)-fuzz

# The Debian packages, and their test: lintian, then installed (dpkg -i only where
# VTAPA_THROWAWAY_MACHINE=1, as .ci/run sets; else unpacked), the demo's client steps, purged.
debs: deps
	@scripts/build-debs.sh $(BUILD)-deb

debs-test: debs
	tests/packaging/debs.sh $(BUILD)-deb $(CURDIR)

# vtapa.dll, cross-built with mingw-w64, and its tests under Wine.
windows: deps
	@scripts/build-windows.sh $(BUILD)-win $(JOBS) $(BUILD)

# The end-to-end test runs the site side with the Linux build's tool.
windows-test: build windows
	ctest --test-dir $(BUILD)-win --output-on-failure -j $(JOBS) --timeout 900

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h' '*.c')

clean:
	rm -rf $(BUILD) $(BUILD)-fuzz $(BUILD)-asan $(BUILD)-tsan $(BUILD)-deb $(BUILD)-win

# The performance report: every benchmark (Release, five repetitions, in a private network
# namespace), the ratio tables and curves in BENCHMARKS.md, the plots in bench/plots/.
.PHONY: bench-report
bench-report: deps
	@scripts/bench-report.sh $(BUILD)-bench

# vtapa.dll under Wine beside the Linux library, into BENCHMARKS.md.
.PHONY: bench-windows
bench-windows: build windows
	@scripts/bench-windows.sh $(BUILD) $(BUILD)-win

# The time from a navigation to its badge in headless Chromium, into BENCHMARKS.md.
.PHONY: bench-browser
bench-browser: deps
	@scripts/bench-browser.sh $(BUILD)
