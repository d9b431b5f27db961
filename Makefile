# Thin wrapper over CMake; every target installs missing packages first.
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
RELEASE_BUILD ?= build-release
# What the release links that Debian doesn't ship as static libraries, and the
# Debian 11 root it links against; made once, shared by the release builds.
RELEASE_DEPS ?= build-release/deps
# The release as `make test` checks it, built with the tests' key.
RELEASE_TEST_BUILD ?= build-release-test
# The Windows launcher, cross-built; its libraries in $(WINDOWS_BUILD)/deps.
WINDOWS_BUILD ?= build-windows
# The Windows launchers and unit tests as `make test` runs them under Wine,
# linked with the libraries of $(WINDOWS_BUILD)/deps.
WINDOWS_TEST_BUILD ?= build-windows-test
# quillhaven-publish alone, without the tests; install-publisher puts it in
# $(PREFIX)/bin.
PUBLISHER_BUILD ?= build-publisher
# What `make test` builds in the background: the libraries of the release and
# of the Windows launcher.
LIBS_LOG ?= build-logs/libs.log
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
RELEASE_TESTS ?= OFF
# How long `make fuzz` runs each fuzz target; `make test` runs each briefly.
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 10

# The release's build settings. Each must be given on the `make release`
# command line, every time: none falls back to a default or to an earlier
# configure's cache.
#   make release QUILLHAVEN_MANIFEST_URL=https://... QUILLHAVEN_MANIFEST_KEY=... QUILLHAVEN_LAUNCHER_VERSION=3
RELEASE_SETTINGS = QUILLHAVEN_MANIFEST_URL QUILLHAVEN_MANIFEST_KEY QUILLHAVEN_LAUNCHER_VERSION
MISSING_SETTINGS = $(strip $(foreach v,$(RELEASE_SETTINGS),$(if $(filter command line,$(origin $(v))),,$(v))))
# Each value is single-quoted for the shell, whatever characters it holds.
shell_quote = '$(subst ','\'',$(1))'
SETTINGS = $(foreach v,$(RELEASE_SETTINGS),$(call shell_quote,-D$(v)=$($(v))))
# What test-release builds with: the test key and a local URL.
TEST_RELEASE_SETTINGS = QUILLHAVEN_MANIFEST_URL=https://127.0.0.1:9/manifest.json \
	QUILLHAVEN_MANIFEST_KEY=$(shell cat tests/integration/keys/test.pub) QUILLHAVEN_LAUNCHER_VERSION=2

# LeakSanitizer works here; every UBSan finding fails the test with a stack.
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: deps build asan tsan crash-check test-tsan test-windows release release-settings windows windows-settings fuzz-build test test-plain test-asan test-release \
	fuzz-smoke fuzz demo bench rollout-sim publisher install-publisher clean libs release-libs windows-libs

deps:
	@sh scripts/deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# With the fuzz targets: they and the tests share one library.
asan: deps
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLHAVEN_SANITIZE=ON -DQUILLHAVEN_FUZZ=ON \
		>/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

# Only the unit tests: the threads live in the download and the unpacking.
tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLHAVEN_TSAN=ON >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target unit_tests

# quillhaven-publish alone: only the packages building it needs, and no tests.
publisher:
	@sh scripts/deps.sh publisher
	@cmake -S . -B $(PUBLISHER_BUILD) -DCMAKE_BUILD_TYPE=Release -DQUILLHAVEN_TESTS=OFF >/dev/null
	@cmake --build $(PUBLISHER_BUILD) -j $(JOBS) --target quillhaven-publish
	@echo "publisher: $(PUBLISHER_BUILD)/quillhaven-publish"

# With sudo only when the folder can't be written otherwise.
install-publisher: publisher
	@bin=$(call shell_quote,$(PREFIX)/bin); sudo=""; \
	{ mkdir -p "$$bin" 2>/dev/null && [ -w "$$bin" ]; } || sudo=sudo; \
	$$sudo install -d -m 0755 "$$bin" && \
	$$sudo install -m 0755 $(PUBLISHER_BUILD)/quillhaven-publish "$$bin/quillhaven-publish" && \
	echo "install-publisher: $$bin/quillhaven-publish" && \
	case ":$$PATH:" in *":$$bin:"*) ;; *) echo "install-publisher: $$bin is not on PATH" >&2 ;; esac

# Checked before anything is installed or configured.
check_settings = $(if $(MISSING_SETTINGS),echo "$(1): give every build setting on the command line;" \
	"missing: $(MISSING_SETTINGS)" >&2; exit 2)
release-settings:
	@$(call check_settings,release)

windows-settings:
	@$(call check_settings,windows)

# Only what building the release needs: none of the tests' tools.
release: release-settings
	@$(foreach v,$(RELEASE_SETTINGS),echo $(call shell_quote,release: $(v)=$($(v)));)
	@sh scripts/deps.sh publisher release
	@$(MAKE) --no-print-directory release-libs
	@cmake -S . -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release -DQUILLHAVEN_RELEASE=ON -DQUILLHAVEN_TESTS=OFF \
		-DQUILLHAVEN_RELEASE_DEPS=$(abspath $(RELEASE_DEPS)) -DQUILLHAVEN_RELEASE_TESTS=$(RELEASE_TESTS) \
		$(SETTINGS) >/dev/null
	@cmake --build $(RELEASE_BUILD) -j $(JOBS) --target quillhaven-launcher release-exceptions
	@echo "release: $(RELEASE_BUILD)/quillhaven-launcher"

# The same settings as the release, each on the command line.
#   make windows QUILLHAVEN_MANIFEST_URL=https://... QUILLHAVEN_MANIFEST_KEY=... QUILLHAVEN_LAUNCHER_VERSION=3
windows: windows-settings
	@$(foreach v,$(RELEASE_SETTINGS),echo $(call shell_quote,windows: $(v)=$($(v)));)
	@sh scripts/deps.sh windows
	@$(MAKE) --no-print-directory windows-libs
	@cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/windows-toolchain.cmake \
		-DCMAKE_BUILD_TYPE=Release -DQUILLHAVEN_WINDOWS_DEPS=$(abspath $(WINDOWS_BUILD)/deps) $(SETTINGS) >/dev/null
	@cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target quillhaven-launcher
	@sh scripts/check-windows.sh $(WINDOWS_BUILD)/QuillhavenLauncher.exe $(WINDOWS_BUILD)/wine >/dev/null
	@echo "windows: $(WINDOWS_BUILD)/QuillhavenLauncher.exe"

test-windows:
	@sh scripts/deps.sh windows
	@$(MAKE) --no-print-directory windows-libs
	@cmake -S . -B $(WINDOWS_TEST_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/windows-toolchain.cmake \
		-DCMAKE_BUILD_TYPE=Release -DQUILLHAVEN_WINDOWS_DEPS=$(abspath $(WINDOWS_BUILD)/deps) -DQUILLHAVEN_TESTS=ON \
		$(foreach s,$(TEST_RELEASE_SETTINGS),$(call shell_quote,-D$(s))) >/dev/null
	@cmake --build $(WINDOWS_TEST_BUILD) -j $(JOBS)
	@cd $(WINDOWS_TEST_BUILD) && ctest --output-on-failure -j $(JOBS) -L windows

# The libraries built from Debian's source packages; each script waits for
# another run of itself on the same folder, then finds them built.
release-libs:
	@sh scripts/release-libs.sh $(RELEASE_DEPS)

windows-libs:
	@sh scripts/windows-libs.sh $(WINDOWS_BUILD)/deps

libs:
	@sh scripts/deps.sh release windows
	@$(MAKE) --no-print-directory -j 2 release-libs windows-libs

fuzz-build: asan

# Everything CI checks: the plain build, the same tests under ASan and UBSan,
# a short run of each fuzz target, the threaded unit tests under TSan, the
# release executable, and the Windows launcher under Wine. The libraries
# built from Debian's sources take long, mostly in configure scripts that run
# one command at a time: they are built in the background, their output in
# $(LIBS_LOG), while the Linux builds use the cores. The release's and the
# Windows tests wait for them.
test: deps
	@sh scripts/alongside.sh $(LIBS_LOG) '$(MAKE) --no-print-directory libs' \
		$(MAKE) --no-print-directory test-plain test-asan fuzz-smoke test-tsan test-release test-windows

test-plain: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The demo builds launchers of its own without sanitizers: nothing to gain
# here. The fuzz targets run in fuzz-smoke.
test-asan: asan
	@cd $(ASAN_BUILD) && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) -LE 'demo|fuzz'

# The tests whose code runs threads: hashing beside the transfer, writing
# beside the inflate, fetching chunks side by side.
test-tsan: tsan
	@TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(TSAN_BUILD)/tests/unit_tests \
		--gtest_filter='Unpack*:Download*:ResumeDownload*:Install*:Sha256*:CheckSum*:Patch*:StoreInstall*:ChunkFetch*:Repair*'

# The release in a Debian 11 root against nginx over HTTPS, built apart from
# the publisher's own release so that a test never replaces it.
test-release:
	@sh scripts/deps.sh tests release
	@$(MAKE) --no-print-directory release RELEASE_BUILD=$(RELEASE_TEST_BUILD) RELEASE_TESTS=ON $(TEST_RELEASE_SETTINGS)
	@cd $(RELEASE_TEST_BUILD) && ctest --output-on-failure -j $(JOBS)

fuzz-smoke: asan
	@cd $(ASAN_BUILD) && $(SANITIZER_ENV) FUZZ_SECONDS=$(FUZZ_SMOKE_SECONDS) ctest --output-on-failure -j $(JOBS) -L fuzz

fuzz: asan
	@cd $(ASAN_BUILD) && $(SANITIZER_ENV) FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --output-on-failure -j $(JOBS) -L fuzz \
		--timeout $$(($(FUZZ_SECONDS) + 300))

demo:
	@sh scripts/demo.sh

bench: build
	@sh bench/run.sh $(BUILD)

# Every crash state of every operation the crash check knows, in both of its
# models: minutes, so `make test` runs only a part of it (crash.quick).
crash-check: build
	@python3 tests/crash/crashcheck.py $(BUILD)

# 1,000 installs through staged rollouts, one launcher start each per step:
# minutes, so not part of `make test`.
rollout-sim: build
	@python3 bench/rollout_sim.py $(BUILD) --jobs $(JOBS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(RELEASE_BUILD) $(RELEASE_TEST_BUILD) \
		$(PUBLISHER_BUILD) $(WINDOWS_BUILD) $(WINDOWS_TEST_BUILD) build-demo $(dir $(LIBS_LOG))
