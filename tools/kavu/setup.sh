# shellcheck shell=bash
# ./kavu setup: installs the missing tools and the emulator's packages.
# Sourced by ./kavu, which defines ROOT, the folders, the exit codes, say and fail.

# What each command needs, a group per need: "firmware" builds the images,
# "node" runs the emulator, "test" only the tests (the host tests, gdb, the
# CPU differential test, the sanitizer build and fuzz targets, the serial-port
# test). Entries: GROUP:PACKAGE:KIND:WHAT.
KAVU_TOOLS=(
    "firmware:cmake:cmd:cmake"
    "firmware:make:cmd:make"
    # the firmware build's host tools (the boot block sealer, bin2uf2)
    "firmware:g++:cmd:g++"
    "firmware:gcc-arm-none-eabi:cmd:arm-none-eabi-gcc"
    "firmware:libnewlib-arm-none-eabi:nano:"
    "firmware:libstdc++-arm-none-eabi-newlib:pkg:/usr/lib/arm-none-eabi/newlib/libstdc++.a"
    "node:nodejs:cmd:node"
    "node:npm:cmd:npm"
    "test:libgtest-dev:pkg:/usr/include/gtest/gtest.h"
    "test:gdb-multiarch:cmd:gdb-multiarch"
    "test:qemu-system-arm:cmd:qemu-system-arm"
    "test:clang:cmd:clang++"
    "test:libclang-rt-14-dev:pkg:/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a"
    "test:socat:cmd:socat"
)

# missing_packages [GROUP...]: prints the Debian packages of these groups
# (default: all) whose tools are missing, one per line.
missing_packages() {
    local entry group package kind what specs_file
    local groups=" ${*:-firmware node test} "
    for entry in "${KAVU_TOOLS[@]}"; do
        IFS=: read -r group package kind what <<<"$entry"
        [[ $groups == *" $group "* ]] || continue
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
        # npm's notices (a newer npm, funding, audit) are no business of a run
        (cd "$SIM_DIR" && NO_UPDATE_NOTIFIER=1 npm ci --no-audit --no-fund --no-update-notifier --loglevel=error </dev/null >/dev/null) ||
            fail $EXIT_SETUP "npm ci in sim/ failed: check the network, then run ./kavu setup again"
    fi
}

# setup_for GROUP...: installs what these groups need and is missing (one
# apt-get update, one install), then the emulator's packages when "node" is
# among them. Exit 11 when something cannot be installed.
setup_for() {
    local -a missing
    mapfile -t missing < <(missing_packages "$@")
    if [ "${#missing[@]}" -gt 0 ]; then
        install_packages "${missing[@]}"
        mapfile -t missing < <(missing_packages "$@")
        [ "${#missing[@]}" -eq 0 ] || fail $EXIT_SETUP "still missing after installing: ${missing[*]}"
    fi
    if [[ " $* " == *" node "* ]]; then
        check_node_version
        install_sim_packages
    fi
}

cmd_setup() {
    setup_for firmware node test
}
