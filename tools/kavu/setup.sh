# shellcheck shell=bash
# ./kavu setup: installs the missing tools and the emulator's packages.
# Sourced by ./kavu, which defines ROOT, the folders, the exit codes, say and fail.

# Prints the Debian packages whose tools are missing, one per line.
missing_packages() {
    local -a checks=(
        "cmake:cmd:cmake"
        "make:cmd:make"
        "g++:cmd:g++"
        "libgtest-dev:pkg:/usr/include/gtest/gtest.h"
        "gcc-arm-none-eabi:cmd:arm-none-eabi-gcc"
        "libnewlib-arm-none-eabi:nano:"
        "libstdc++-arm-none-eabi-newlib:pkg:/usr/lib/arm-none-eabi/newlib/libstdc++.a"
        "gdb-multiarch:cmd:gdb-multiarch"
        "nodejs:cmd:node"
        "npm:cmd:npm"
        # the CPU differential test runs the same code on QEMU
        "qemu-system-arm:cmd:qemu-system-arm"
        # the sanitizer build of the host tests and the fuzz targets
        "clang:cmd:clang++"
        "libclang-rt-14-dev:pkg:/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a"
        # the serial-port test's pseudo-terminal pair
        "socat:cmd:socat"
    )
    local entry package kind what specs_file
    for entry in "${checks[@]}"; do
        IFS=: read -r package kind what <<<"$entry"
        case $kind in
            cmd) command -v "$what" >/dev/null 2>&1 && continue ;;
            # Installed as a package, or the file it brings is there anyway.
            pkg) { dpkg -s "$package" >/dev/null 2>&1 || [ -e "$what" ]; } && continue ;;
            nano)
                if command -v arm-none-eabi-gcc >/dev/null 2>&1; then
                    specs_file=$(arm-none-eabi-gcc -print-file-name=nano.specs 2>/dev/null)
                    [ "${specs_file#/}" != "$specs_file" ] && [ -e "$specs_file" ] && continue
                fi ;;
        esac
        echo "$package"
    done
}

install_packages() {
    local -a packages=("$@") sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
            sudo=(sudo)
        else
            fail $EXIT_SETUP "missing: ${packages[*]}. Run ./kavu setup as root, or install them: apt-get install ${packages[*]}"
        fi
    fi
    command -v apt-get >/dev/null 2>&1 ||
        fail $EXIT_SETUP "missing: ${packages[*]}, and no apt-get here to install them: install them with your system's package manager"
    say "installing ${packages[*]}"
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get update -qq </dev/null >&2 ||
        fail $EXIT_SETUP "apt-get update failed: check the network and /etc/apt/sources.list"
    "${sudo[@]}" apt-get install -y -qq "${packages[@]}" </dev/null >/dev/null ||
        fail $EXIT_SETUP "apt-get install ${packages[*]} failed: see the messages above"
}

# The emulator and the scripts run on Node 18 (Debian 12's nodejs) and newer.
check_node_version() {
    local major
    major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null) || major=0
    if [ "$major" -lt 18 ]; then
        fail $EXIT_SETUP "Node $(node --version 2>/dev/null || echo '(none)') is too old: the emulator needs Node 18 or newer;" \
            "on Debian 12, apt-get install nodejs gives Node 18"
    fi
}

# npm ci only when the packages are missing or the lock file is newer.
install_sim_packages() {
    local marker=$SIM_DIR/node_modules/.package-lock.json
    if [ ! -e "$marker" ] || [ "$SIM_DIR/package-lock.json" -nt "$marker" ]; then
        say "installing the emulator's packages (npm ci in sim/)"
        (cd "$SIM_DIR" && npm ci --no-audit --no-fund --loglevel=error </dev/null >/dev/null) ||
            fail $EXIT_SETUP "npm ci in sim/ failed: check the network, then run ./kavu setup again"
    fi
}

cmd_setup() {
    local -a missing
    mapfile -t missing < <(missing_packages)
    if [ "${#missing[@]}" -gt 0 ]; then
        install_packages "${missing[@]}"
        mapfile -t missing < <(missing_packages)
        [ "${#missing[@]}" -eq 0 ] || fail $EXIT_SETUP "still missing after installing: ${missing[*]}"
    fi
    check_node_version
    install_sim_packages
}
