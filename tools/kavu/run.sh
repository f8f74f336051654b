# shellcheck shell=bash
# ./kavu run and ./kavu flash: an image on the emulated board, or onto a Pico.
# Sourced by ./kavu, which defines ROOT, the folders, the exit codes, say and fail.

cmd_run() {
    local image=$APP file status arg
    for arg in "$@"; do
        case $arg in
            -h | --help) setup_for node; exec node "$SIM_DIR/bin/kavu-sim.js" --help ;; # no build for that
        esac
    done
    if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
        image=$1
        shift
    fi
    # running needs the emulator; a named image, the firmware build too
    if is_image_path "$image" && ! is_app_dir "$image"; then
        setup_for node
    else
        setup_for node firmware
    fi
    file=$(resolve_image "$image") || { status=$?; exit "$status"; }
    exec node "$SIM_DIR/bin/kavu-sim.js" "$file" "$@"
}

# --- flash -------------------------------------------------------------------

# Where desktops and udisks mount a USB drive (KAVU_MOUNT_ROOTS overrides).
mount_roots() {
    if [ -n "${KAVU_MOUNT_ROOTS:-}" ]; then
        tr ':' '\n' <<<"$KAVU_MOUNT_ROOTS"
    else
        printf '%s\n' /media /run/media /mnt
    fi
}

# Prints the first folder holding INFO_UF2.TXT: a Pico's drive in BOOTSEL mode.
find_pico_drive() {
    local root info
    while read -r root; do
        [ -d "$root" ] || continue
        info=$(find "$root" -maxdepth 3 -name INFO_UF2.TXT -print -quit 2>/dev/null)
        if [ -n "$info" ]; then
            dirname "$info"
            return 0
        fi
    done < <(mount_roots)
    return 1
}

# to_uf2 FILE: prints the .uf2 to copy for FILE, an image the emulator
# runs: a .uf2 is checked and taken as it is, another kind converted (into
# a scratch folder) as the loader reads it. Exit 64 when it is not an image.
to_uf2() {
    local file=$1 uf2
    uf2=$(mktemp -d "${TMPDIR:-/tmp}/kavu-flash.XXXXXX")/$(basename "${file%.*}").uf2
    node "$ROOT/tools/image_to_uf2.mjs" "$file" "$uf2" || exit $EXIT_USAGE
    case $file in
        *.uf2) rm -rf "$(dirname "$uf2")"; printf '%s\n' "$file" ;;
        *) printf '%s\n' "$uf2" ;;
    esac
}

# Serial ports of boards whose firmware runs the USB console (USB IDs
# 1209:0001); KAVU_USB_PORTS (ports separated by ':') replaces the search.
kavu_usb_ports() {
    if [ -n "${KAVU_USB_PORTS:-}" ]; then
        tr ':' '\n' <<<"$KAVU_USB_PORTS"
        return
    fi
    local dev usb
    for dev in /dev/ttyACM*; do
        [ -e "$dev" ] || continue
        usb=$(readlink -f "/sys/class/tty/${dev##*/}/device/..") || continue
        [ "$(cat "$usb/idVendor" 2>/dev/null):$(cat "$usb/idProduct" 2>/dev/null)" = 1209:0001 ] && echo "$dev"
    done
}

# No drive: a board running our USB console is asked to reboot into BOOTSEL
# (its port opened at 1200 baud and closed), then its drive is waited for
# (KAVU_BOOTSEL_WAIT_S seconds, 10) while the desktop mounts it.
bootsel_by_port() {
    local port waited=0 limit=${KAVU_BOOTSEL_WAIT_S:-10}
    port=$(kavu_usb_ports | head -n 1)
    [ -n "$port" ] || return 1
    say "no Pico drive mounted; asking the board on $port to reboot into BOOTSEL (its port opened at 1200 baud and closed)"
    stty -F "$port" 1200 2>/dev/null || { say "cannot open $port (need read and write access, e.g. the group dialout)"; return 1; }
    while [ "$waited" -lt "$limit" ]; do
        sleep 1
        waited=$((waited + 1))
        find_pico_drive && return 0
    done
    say "no drive appeared within $limit s after the reboot request"
    return 1
}

cmd_flash() {
    local image=$APP to='' file uf2 status
    while [ $# -gt 0 ]; do
        case $1 in
            --to)
                [ $# -ge 2 ] || fail $EXIT_USAGE "--to needs the folder where the Pico's drive is mounted"
                to=$2
                shift 2 ;;
            -*) fail $EXIT_USAGE "flash: unknown option $1 (only --to DIR)" ;;
            *) image=$1; shift ;;
        esac
    done
    local get_one='Hold BOOTSEL, plug the Pico in, release: a drive RPI-RP2 appears; mount it (e.g. udisksctl mount -b /dev/sdX1) or give its folder with --to DIR'
    if [ -n "$to" ]; then
        [ -d "$to" ] ||
            fail $EXIT_NO_DRIVE "--to $to: no such folder, so no Pico drive there. $get_one"
        [ -e "$to/INFO_UF2.TXT" ] ||
            fail $EXIT_NO_DRIVE "--to $to: no INFO_UF2.TXT there, so it is not the drive of a Pico in BOOTSEL mode. $get_one"
    else
        to=$(find_pico_drive || bootsel_by_port) ||
            fail $EXIT_NO_DRIVE "no Pico in BOOTSEL mode found (no INFO_UF2.TXT under $(mount_roots | tr '\n' ' ')). $get_one"
    fi
    if is_image_path "$image" && ! is_app_dir "$image"; then
        setup_for node
    else
        setup_for node firmware
    fi
    file=$(resolve_image "$image") || { status=$?; exit "$status"; }
    if is_image_path "$image" && ! is_app_dir "$image"; then
        uf2=$(to_uf2 "$file") || exit $EXIT_USAGE
    else
        uf2=${file%.*}.uf2 # the build writes it beside the .elf
    fi
    cp "$uf2" "$to/" && sync ||
        fail $EXIT_NO_DRIVE "copying $uf2 to $to failed: is the drive still mounted and writable?"
    say "copied ${uf2#"$ROOT"/} to $to; the Pico writes it to flash and restarts into it"
    case $uf2 in
        "${TMPDIR:-/tmp}"/kavu-flash.*) rm -rf "$(dirname "$uf2")" ;;
    esac
}
