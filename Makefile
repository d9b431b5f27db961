# Thin wrapper over CMake; every target installs missing packages first.
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
RELEASE_BUILD ?= build-release
FUZZ_BUILD ?= build-fuzz
JOBS ?= $(shell nproc)
# How long `make fuzz` runs each fuzz target; `make test` runs each briefly.
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 10

# The release's build settings, passed through when given:
#   make release QUILLHAVEN_MANIFEST_URL=https://... QUILLHAVEN_MANIFEST_KEY=...
# Each value is single-quoted for the shell, whatever characters it holds.
SETTINGS = $(foreach v,QUILLHAVEN_MANIFEST_URL QUILLHAVEN_MANIFEST_KEY QUILLHAVEN_LAUNCHER_VERSION,\
	$(if $($(v)),'-D$(v)=$(subst ','\'',$($(v)))'))

# LeakSanitizer works here; every UBSan finding fails the test with a stack.
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: deps build asan tsan test-tsan release fuzz-build test test-plain test-asan test-release fuzz-smoke fuzz demo bench clean

deps:
	@sh scripts/deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

asan: deps
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLHAVEN_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

# Only the unit tests: the threads live in the download and the unpacking.
tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLHAVEN_TSAN=ON >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target unit_tests

release: deps
	@cmake -S . -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release -DQUILLHAVEN_RELEASE=ON -DQUILLHAVEN_TESTS=OFF \
		$(SETTINGS) >/dev/null
	@cmake --build $(RELEASE_BUILD) -j $(JOBS) --target quillhaven-launcher release-exceptions
	@echo "release: $(RELEASE_BUILD)/quillhaven-launcher"

fuzz-build: deps
	@cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLHAVEN_SANITIZE=ON -DQUILLHAVEN_FUZZ=ON \
		-DQUILLHAVEN_TESTS=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)

# Everything CI checks: the plain build, the same tests under ASan and UBSan,
# the release executable and a short run of each fuzz target.
test: test-plain test-asan test-release fuzz-smoke

test-plain: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The demo builds launchers of its own without sanitizers: nothing to gain here.
test-asan: asan
	@cd $(ASAN_BUILD) && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) -LE demo

test-tsan: tsan
	@TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(TSAN_BUILD)/tests/unit_tests \
		--gtest_filter='Unpack*:Download*:Install*:Sha256*:CheckSum*'

test-release: release
	@cd $(RELEASE_BUILD) && ctest --output-on-failure

fuzz-smoke: fuzz-build
	@cd $(FUZZ_BUILD) && $(SANITIZER_ENV) FUZZ_SECONDS=$(FUZZ_SMOKE_SECONDS) ctest --output-on-failure -j $(JOBS) -L fuzz

fuzz: fuzz-build
	@cd $(FUZZ_BUILD) && $(SANITIZER_ENV) FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --output-on-failure -j $(JOBS) -L fuzz \
		--timeout $$(($(FUZZ_SECONDS) + 300))

demo:
	@sh scripts/demo.sh

bench: build
	@sh bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(RELEASE_BUILD) $(FUZZ_BUILD) build-demo
