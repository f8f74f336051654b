# shellcheck shell=bash
# ./kavu build: the firmware images, and the image that run and flash name.
# Sourced by ./kavu, which defines ROOT, the folders, the exit codes, say and fail.

# Runs a command with its output in a log; shows the log on stderr only if it fails.
quietly() {
    local log=$1
    shift
    mkdir -p "$(dirname "$log")"
    if ! "$@" >"$log" 2>&1; then
        grep -v -E '^\[ *[0-9]+%\]|^gmake|^make\[' "$log" >&2 || cat "$log" >&2
        say "failed: $* (full log: ${log#"$ROOT"/})"
        return 1
    fi
}

# The tools the firmware build needs, or exit 11 saying how to get them.
need_firmware_tools() {
    local -a missing
    mapfile -t missing < <(missing_packages firmware)
    [ "${#missing[@]}" -eq 0 ] ||
        fail $EXIT_SETUP "the firmware build needs ${missing[*]}: run ./kavu setup (as root) to install them"
}

configure_firmware() {
    quietly "$FW_DIR/configure.log" cmake -S "$ROOT" -B "$FW_DIR" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
}

# ./kavu build [--release]: every image and one size line each on stdout;
# 10 when the build fails. --release: the release form, in build/fw-release.
cmd_build() {
    local dir=$FW_DIR
    local -a form=()
    case ${1:-} in
        '') ;;
        --release) dir=$FW_RELEASE_DIR; form=(-DKAVU_RELEASE=ON) ;;
        *) say "build takes --release at most, not: $*"; usage ;;
    esac
    need_firmware_tools
    quietly "$dir/configure.log" cmake -S "$ROOT" -B "$dir" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "${form[@]}" || return $EXIT_BUILD
    quietly "$dir/build.log" cmake --build "$dir" -j "$JOBS" || return $EXIT_BUILD
    # One size line per image, whether or not it was relinked just now.
    quietly "$dir/size.log" cmake --build "$dir" --target size || return $EXIT_BUILD
    grep -E '^[A-Za-z0-9_.-]+: flash ' "$dir/size.log"
}

# The names of the images the build makes, one per line (configures if needed).
image_names() {
    [ -e "$FW_DIR/images.txt" ] || configure_firmware || return $EXIT_BUILD
    cat "$FW_DIR/images.txt"
}

# build_image NAME: builds that one image, silently unless it fails.
build_image() {
    need_firmware_tools
    if [ ! -e "$FW_DIR/CMakeCache.txt" ]; then
        configure_firmware || return $EXIT_BUILD
    fi
    quietly "$FW_DIR/build.log" cmake --build "$FW_DIR" -j "$JOBS" --target "$1" || return $EXIT_BUILD
}

# is_image_path ARG: ARG names an image file, not an image the build makes.
is_image_path() {
    case $1 in
        */* | *.elf | *.uf2 | *.hex | *.bin) return 0 ;;
    esac
    return 1
}

# resolve_image ARG: prints the file to use for ARG, an image name or a path,
# building a named image first. Exit 64 for an unknown name or missing file.
resolve_image() {
    local arg=$1 names status
    if is_app_dir "$arg"; then
        build_app "$arg"
        return
    fi
    if is_image_path "$arg"; then
        [ -f "$arg" ] || fail $EXIT_USAGE "no image file $arg: give the path of an .elf, .uf2, .hex or .bin, or the name of an image"
        printf '%s\n' "$arg"
        return 0
    fi
    names=$(image_names) || return $EXIT_BUILD
    if ! grep -qxF -- "$arg" <<<"$names"; then
        # an image folder added since the last configure
        configure_firmware || return $EXIT_BUILD
        names=$(cat "$FW_DIR/images.txt")
    fi
    if ! grep -qxF -- "$arg" <<<"$names"; then
        fail $EXIT_USAGE "no image named '$arg'; the build makes: $(tr '\n' ' ' <<<"$names")"
    fi
    build_image "$arg" || { status=$?; return "$status"; }
    printf '%s\n' "$FW_DIR/$arg.elf"
}
