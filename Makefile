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
# application's UI program is the desktop UI stand-in.
run: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target corehost desktopui winhost wsl worktable forgewatch vm-images
	mkdir -p "$(BUILD)/run-app/frontend" "$(BUILD)/run-app/resources/bin" "$(BUILD)/run-app/resources/wsl"
	@# The images the installation ships, as links to the build's (copies across file systems).
	@for f in wsl/kindling.tar wsl/storewell.tar norvak-desktop.iso norvak-desktop.iso.sha256 \
	  wsl/norvak-wsl-cli.iso wsl/norvak-wsl-cli.iso.sha256; do \
	  from="$(BUILD)/vm-images/$${f#wsl/}"; to="$(BUILD)/run-app/resources/$$f"; \
	  ln -f "$$from" "$$to" 2>/dev/null || cp -f "$$from" "$$to"; \
	done
	ln -sf "$(abspath $(BUILD))/standins/desktopui/desktopui" "$(BUILD)/run-app/frontend/Norvak Desktop.exe"
	ln -sf "$(abspath $(BUILD))/standins/worktable/worktable" "$(BUILD)/run-app/resources/worktable.exe"
	ln -sf "$(abspath $(BUILD))/standins/forgewatch/forgewatch" "$(BUILD)/run-app/resources/forgewatch.exe"
	"$(BUILD)/standins/winhost/winhost" "$(abspath $(BUILD))/run-app"
	@# The host's WSL command is the wsl stand-in. Until the WSL provisioner lands, the system's
	@# distribution is registered here, with this machine's root standing for its image (as it
	@# does for the VM's): an empty archive is imported, then its root becomes a link to "/", and
	@# its /etc/wsl.conf has WSL mount the host's drives (NORVAK_DRIVES_DIR) under /mnt/host.
	@# Every run then puts this build's VM programs (the ports' forwarder among them) into the
	@# image's programs folder, /opt/norvak, with the distribution stopped, and netferry where
	@# corehost runs it, /usr/bin.
	@set -e; root="$${NORVAK_FOLDERS_ROOT:-$$HOME}"; windir="$${WINDIR:-$$root/.local/windows}"; \
	wsldir="$${NORVAK_WSL_DIR:-$$root/wsl}"; wsl="$$windir/System32/wsl.exe"; \
	mkdir -p "$$windir/System32"; ln -sf "$(abspath $(BUILD))/standins/wsl/wsl" "$$wsl"; \
	if [ ! -f "$$wsldir/distros/norvak-desktop/path" ]; then \
	  tar -cf "$(BUILD)/run-app/empty.tar" -T /dev/null; \
	  "$$wsl" --import norvak-desktop "$$wsldir/system-distro" "$(BUILD)/run-app/empty.tar" >/dev/null; \
	  rm -rf "$$wsldir/system-distro/rootfs"; ln -s / "$$wsldir/system-distro/rootfs"; \
	  mkdir -p "$$wsldir/system-distro/vm/upper/etc"; \
	  printf '[automount]\nroot = /mnt/host/\n' > "$$wsldir/system-distro/vm/upper/etc/wsl.conf"; \
	fi; \
	"$$wsl" --terminate norvak-desktop >/dev/null; \
	programs="$$wsldir/system-distro/vm/upper/opt/norvak"; \
	rm -rf "$$programs"; mkdir -p "$$programs"; cp -a "$(BUILD)/vm-programs/." "$$programs/"; \
	mkdir -p "$$wsldir/system-distro/vm/upper/usr/bin"; \
	ln -sfn /opt/norvak/bin/netferry "$$wsldir/system-distro/vm/upper/usr/bin/netferry"
	@pipes=$${NORVAK_PIPE_DIR:-$${XDG_RUNTIME_DIR:+$$XDG_RUNTIME_DIR/norvak/pipes}}; \
	pipes=$${pipes:-/tmp/norvak-$$(id -u)/pipes}; \
	echo "corehost's pipes (Unix sockets) in $$pipes:"; \
	echo "  backend API  $$pipes/norvakBackendApiServer"; \
	echo "  CLI API      $$pipes/norvak_cli"; \
	echo "  GUI API      $$pipes/norvakGuiApiServer"; \
	echo "  try: curl --unix-socket $$pipes/norvakBackendApiServer http://ipc/ping"
	exec "$(BUILD)/common/cmd/corehost/corehost"

# Tests run in one sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer), with shared
# libraries: linked statically, its few hundred executables would fill tens of gigabytes.
test: setup
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORVAK_SANITIZE=ON -DNORVAK_SHARED_LIBS=ON -DNORVAK_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# Mutates every fuzz target's corpus for FUZZ_SECONDS (default 60) each in the sanitizer build;
# failing inputs are kept where ctest replays them. ctest itself replays every corpus and
# mutates briefly (NORVAK_FUZZ_CI_SECONDS).
fuzz: setup
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORVAK_SANITIZE=ON -DNORVAK_SHARED_LIBS=ON -DNORVAK_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(SAN_BUILD) -j $(JOBS) --target $$(ninja -C $(SAN_BUILD) -t targets all | sed -n 's/^\(fuzz_[a-z0-9_]*\): .*/\1/p' | sort -u)
	scripts/fuzz $(SAN_BUILD)

bench: setup
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVAK_TESTS=OFF -DNORVAK_STATIC_DEPS=ON $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS)
	scripts/bench build-bench

clean:
	rm -rf $(BUILD) $(SAN_BUILD) build-bench
