# Two entry points on a fresh Debian machine: `make run` and `make test`.
BUILD ?= build
SAN_BUILD ?= build-san
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup build run test fuzz bench clean

setup:
	scripts/setup

# The programs link the system's static archives: they start without resolving some sixty
# shared objects.
$(BUILD)/build.ninja: | setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVAK_STATIC_DEPS=ON $(CMAKE_FLAGS)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# corehost in monitor mode, as a user starts it, on a stand-in Windows host whose installed
# application's UI program is the desktop UI stand-in. The installation lies on drive C: of the
# host's drives folder (NORVAK_DRIVES_DIR), where the WSL 2 engine's kindling reads its images;
# the host's WSL command is the wsl stand-in, and corehost imports the system's distribution
# from the installation's kindling.tar on its first start.
run: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target corehost desktopui winhost wsl worktable forgewatch-backend norvakcli medicor balloon vm-images \
	  norvak-credential-desktop norvak-credential-standin translume linkcatch credbeacon shellgate addonward llamaserver askmate
	@set -e; root="$${NORVAK_FOLDERS_ROOT:-$$HOME}"; windir="$${WINDIR:-$$root/.local/windows}"; \
	plugins="$${ProgramFiles:-$$root/.local/programs}/Norvak/cli-plugins"; \
	app="$${NORVAK_DRIVES_DIR:-/var/lib/norvak/drives}/c/Program Files/Norvak Desktop"; \
	mkdir -p "$$app/frontend" "$$app/resources/bin" "$$app/resources/wsl" "$$windir/System32" "$$plugins"; \
	for f in wsl/kindling.tar wsl/storewell.tar norvak-desktop.iso norvak-desktop.iso.sha256 \
	  wsl/norvak-wsl-cli.iso wsl/norvak-wsl-cli.iso.sha256 componentsVersion.json \
	  volume-copy-helper.tar volume-archive-helper.tar kubernetes-dashboard-helper.tar kubox-node.tar kubox-haproxy.tar catalog-relay.tar; do \
	  from="$(BUILD)/vm-images/$${f#wsl/}"; to="$$app/resources/$$f"; \
	  ln -f "$$from" "$$to" 2>/dev/null || cp -f "$$from" "$$to"; \
	done; \
	ln -sf "$(abspath $(BUILD))/standins/desktopui/desktopui" "$$app/frontend/Norvak Desktop.exe"; \
	ln -sf "$(abspath $(BUILD))/worktable/cmd/worktable/worktable" "$$app/resources/worktable.exe"; \
	ln -sf "$(abspath $(BUILD))/standins/norvakcli/norvakcli" "$$app/resources/bin/norvak.exe"; \
	ln -sf "$(abspath $(BUILD))/common/cmd/norvak-credential-desktop/norvak-credential-desktop" \
	  "$$app/resources/bin/norvak-credential-desktop.exe"; \
	ln -sf "$(abspath $(BUILD))/standins/credentialhelper/norvak-credential-standin" \
	  "$$app/resources/bin/norvak-credential-wincred.exe"; \
	ln -sf "$(abspath $(BUILD))/forgewatch/cmd/forgewatch/forgewatch-backend" "$$app/resources/forgewatch.exe"; \
	ln -sf "$(abspath $(BUILD))/common/cmd/linkcatch/linkcatch" "$$app/resources/linkcatch.exe"; \
	ln -sf "$(abspath $(BUILD))/common/cmd/credbeacon/credbeacon" "$$app/resources/credbeacon.exe"; \
	ln -sf "$(abspath $(BUILD))/common/cmd/shellgate/shellgate" "$$app/resources/bin/shellgate.exe"; \
	ln -sf "$(abspath $(BUILD))/common/cmd/addonward/addonward" "$$app/resources/bin/addonward.exe"; \
	ln -sf "$(abspath $(BUILD))/medicor/medicor" "$$app/resources/medicor.exe"; \
	ln -sf "$(abspath $(BUILD))/standins/llamaserver/llamaserver" "$$app/resources/bin/com.norvak.llama-server"; \
	ln -sf "$(abspath $(BUILD))/translume/cmd/translume/translume" "$$app/resources/bin/translume.exe"; \
	ln -sf "$(abspath $(BUILD))/translume/cmd/translume/translume" "$$plugins/norvak-translume.exe"; \
	ln -sf "$(abspath $(BUILD))/askmate/cmd/askmate/askmate" "$$plugins/norvak-askmate.exe"; \
	ln -sf "$(abspath $(BUILD))/standins/wsl/wsl" "$$windir/System32/wsl.exe"; \
	"$(BUILD)/standins/winhost/winhost" "$$app"
	@pipes=$${NORVAK_PIPE_DIR:-$${XDG_RUNTIME_DIR:+$$XDG_RUNTIME_DIR/norvak/pipes}}; \
	pipes=$${pipes:-/tmp/norvak-$$(id -u)/pipes}; \
	echo "corehost's pipes (Unix sockets) in $$pipes:"; \
	echo "  backend API  $$pipes/norvakBackendApiServer"; \
	echo "  CLI API      $$pipes/norvak_cli"; \
	echo "  GUI API      $$pipes/norvakGuiApiServer"; \
	echo "  try: curl --unix-socket $$pipes/norvakBackendApiServer http://ipc/ping"
	@# The VM memory balloon's stand-in on norvakVirtualization lives as long as corehost.
	@# The installer puts the installation's programs on the search path, where the command line
	@# finds its credential helper. The UI stand-in's user shares no folder it is asked about
	@# unless NORVAK_STANDIN_SHARE_ANSWER says otherwise.
	@"$(BUILD)/standins/balloon/balloon" >/dev/null & balloon=$$!; \
	trap 'kill $$balloon 2>/dev/null; wait $$balloon' EXIT; trap 'exit 130' INT TERM; \
	app="$${NORVAK_DRIVES_DIR:-/var/lib/norvak/drives}/c/Program Files/Norvak Desktop"; \
	PATH="$$app/resources/bin:$$PATH" NORVAK_STANDIN_SHARE_ANSWER="$${NORVAK_STANDIN_SHARE_ANSWER:-No}" \
	  "$(BUILD)/common/cmd/corehost/corehost"

# The sanitizer build keeps line tables and function names (-g1), all that the sanitizers' and
# our own stacks print: full debug information doubled its programs and libraries, and the
# folder they fill shares its disk with the tests' VMs.
SAN_FLAGS = -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DNORVAK_SANITIZE=ON \
            -DNORVAK_SHARED_LIBS=ON -DNORVAK_BENCH=ON

# Tests run in one sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer), with shared
# libraries: linked statically, its few hundred executables would fill tens of gigabytes. What
# the run leaves of ours in /tmp and /var/tmp fails it too, even when every test passed.
# The benchmarks are built too, not run: a change to an interface one of them uses fails here,
# not at the next measurement.
test: setup
	cmake -S . -B $(SAN_BUILD) -G Ninja $(SAN_FLAGS) $(CMAKE_FLAGS)
	@# A test program is listed right after its link, and that run has met "Text file busy" on a
	@# loaded machine; a second pass repeats only the steps that failed, so a real error still fails.
	cmake --build $(SAN_BUILD) -j $(JOBS) || cmake --build $(SAN_BUILD) -j $(JOBS)
	@# Once everything is linked the objects serve only the next build, about half the folder; a
	@# CI machine has none to come and has run out of disk during the tests: DROP_OBJECTS=1. So for
	@# the stripped copies the VM images were made from (a cache of the next images' build).
	@if [ -n "$(DROP_OBJECTS)" ]; then find "$(SAN_BUILD)" -type f \( -name '*.o' -o -name '*.gch' \) -delete; \
	  rm -rf "$(SAN_BUILD)/vm-images/.stripped"; fi
	scripts/tmp_leftovers snapshot "$(SAN_BUILD)/tmp-before-tests.txt"
	@# The lowest free space during the run is printed after it: a disk that filled for a moment
	@# shows in the failing tests only as writes that failed. A failed run ends with what each
	@# failing test printed that says why: a CI run is often read from its last lines only.
	scripts/disk_watch sample "$(SAN_BUILD)/disk-during-tests.json" "$(SAN_BUILD)" /tmp /var/tmp & watch=$$!; \
	(cd "$(SAN_BUILD)" && ctest --output-on-failure -j $(JOBS) --timeout 300); rc=$$?; \
	  kill $$watch; wait $$watch 2>/dev/null; \
	  scripts/tmp_leftovers check "$(SAN_BUILD)/tmp-before-tests.txt" || rc=1; \
	  scripts/disk_watch report "$(SAN_BUILD)/disk-during-tests.json"; \
	  if [ $$rc -ne 0 ]; then scripts/failed_tails "$(SAN_BUILD)"; fi; exit $$rc

# Mutates every fuzz target's corpus for FUZZ_SECONDS (default 60) each in the sanitizer build;
# failing inputs are kept where ctest replays them. ctest itself replays every corpus and
# mutates briefly (NORVAK_FUZZ_CI_SECONDS).
fuzz: setup
	cmake -S . -B $(SAN_BUILD) -G Ninja $(SAN_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(SAN_BUILD) -j $(JOBS) --target $$(ninja -C $(SAN_BUILD) -t targets all | sed -n 's/^\(fuzz_[a-z0-9_]*\): .*/\1/p' | sort -u)
	scripts/fuzz $(SAN_BUILD)

bench: setup
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVAK_TESTS=OFF -DNORVAK_STATIC_DEPS=ON $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS)
	scripts/bench build-bench

clean:
	rm -rf $(BUILD) $(SAN_BUILD) build-bench
