# shellcheck shell=bash
# Applications of one's own: ./kavu new writes one, and run, flash take its
# folder. Sourced by ./kavu, which defines ROOT, the folders, the exit codes,
# say and fail.

# The example that ./kavu new copies: blinks the LED, prints a line.
SKELETON_DIR=$ROOT/apps/blink

# is_app_dir ARG: ARG is the folder of an application (its CMakeLists.txt).
is_app_dir() {
    [ -d "$1" ] && [ -f "$1/CMakeLists.txt" ]
}

# build_app DIR: configures and builds the application in DIR (into
# DIR/build, as cmake by hand would) and prints its image's .elf.
build_app() {
    local dir build name
    dir=$(cd "$1" && pwd)
    build=$dir/build
    # an example in apps/ is an image of the source tree's own build
    if [ "$(dirname "$dir")" = "$ROOT/apps" ]; then
        resolve_image "$(basename "$dir")"
        return
    fi
    need_firmware_tools
    if [ ! -e "$build/CMakeCache.txt" ]; then
        quietly "$build/configure.log" cmake -S "$dir" -B "$build" -DKAVU_PATH="$ROOT" || return $EXIT_BUILD
    fi
    quietly "$build/build.log" cmake --build "$build" -j "$JOBS" || return $EXIT_BUILD
    name=$(head -n 1 "$build/images.txt" 2>/dev/null)
    [ -n "$name" ] && [ -f "$build/$name.elf" ] ||
        fail $EXIT_USAGE "$1 builds no image: its CMakeLists.txt must call kavu_add_app(NAME SOURCES...) (see docs/apps.md)"
    printf '%s\n' "$build/$name.elf"
}

# ./kavu new NAME [DIR]: a new application in DIR (default ./NAME).
cmd_new() {
    [ $# -ge 1 ] && [ $# -le 2 ] || { say "new takes NAME and a folder DIR at most"; usage; }
    local name=$1 dir=${2:-$1}
    [[ $name =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]] ||
        fail $EXIT_USAGE "new: '$name' cannot name an image: use letters, digits and _, not starting with a digit"
    if [ -e "$dir" ] && [ -n "$(ls -A "$dir" 2>/dev/null)" ]; then
        fail $EXIT_USAGE "new: $dir exists and is not empty; give a new folder: ./kavu new $name DIR"
    fi
    mkdir -p "$dir" || fail $EXIT_USAGE "new: cannot make the folder $dir"
    sed "s|^set(KAVU_DEFAULT_PATH \"\")|set(KAVU_DEFAULT_PATH \"$ROOT\")|" "$ROOT/cmake/kavu_import.cmake" >"$dir/kavu_import.cmake"
    sed "s/blink/$name/g" "$SKELETON_DIR/main.cpp" >"$dir/main.cpp"
    cat >"$dir/CMakeLists.txt" <<EOF2
cmake_minimum_required(VERSION 3.25)
include(kavu_import.cmake)
project($name C CXX ASM)
kavu_add_app($name main.cpp)
EOF2
    say "wrote $dir/ (CMakeLists.txt, kavu_import.cmake, main.cpp): ./kavu run $dir builds it and runs it on the emulated board (--led shows the LED); docs/apps.md says more"
}
