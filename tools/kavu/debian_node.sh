# shellcheck shell=bash
# Debian 12's own Node (the nodejs package, Node 18), unpacked beside the
# installed one, so that ./kavu test proves the emulator and the scripts on
# the oldest Node they support. Sourced by ./kavu, which defines ROOT, the
# folders, the exit codes, say and fail.

DEBIAN_NODE_DIR=$BUILD_DIR/debian-node
# the JavaScript parts Debian's libnode loads from /usr/share/nodejs at start
DEBIAN_NODE_BUILTINS=(
    "node-acorn:/usr/share/nodejs/acorn/dist/acorn.js"
    "node-cjs-module-lexer:/usr/share/nodejs/cjs-module-lexer/lexer.js"
    "node-undici:/usr/share/nodejs/undici/undici-fetch.js"
)

# The newest Node 18 version of Debian's nodejs package that apt knows.
debian_node_version() {
    apt-cache madison nodejs 2>/dev/null |
        awk -F'|' '{ gsub(/ /, "", $2) } $2 ~ /^18\./ { print $2; exit }'
}

# Downloads nodejs and libnode108 of VERSION and unpacks them under
# build/debian-node/root; a command node in build/debian-node/bin runs it.
unpack_debian_node() {
    local version debs=$DEBIAN_NODE_DIR/debs root=$DEBIAN_NODE_DIR/root deb
    version=$(debian_node_version)
    if [ -z "$version" ] && [ "$(id -u)" -eq 0 ]; then
        apt-get update -qq </dev/null >/dev/null 2>&1
        version=$(debian_node_version)
    fi
    [ -n "$version" ] ||
        { say "apt knows no Node 18 nodejs package: run apt-get update (as root), check /etc/apt/sources.list names Debian 12 (bookworm)"; return 1; }
    rm -rf "$debs" "$root"
    mkdir -p "$debs" "$root" "$DEBIAN_NODE_DIR/bin"
    # apt-get download writes into the current folder
    (cd "$debs" && apt-get download -qq "nodejs=$version" "libnode108=$version" </dev/null >/dev/null 2>"$debs/download.log") ||
        { cat "$debs/download.log" >&2; say "apt-get download nodejs=$version failed: check the network"; return 1; }
    for deb in "$debs"/*.deb; do
        dpkg -x "$deb" "$root" || { say "dpkg -x $deb failed"; return 1; }
    done
    cat >"$DEBIAN_NODE_DIR/bin/node" <<EOF
#!/bin/sh
# Debian's nodejs $version, unpacked by ./kavu test
LD_LIBRARY_PATH="$root/usr/lib/x86_64-linux-gnu\${LD_LIBRARY_PATH:+:\$LD_LIBRARY_PATH}" exec "$root/usr/bin/node" "\$@"
EOF
    chmod +x "$DEBIAN_NODE_DIR/bin/node"
}

# The Debian packages Debian's Node needs and this machine lacks: the
# libraries libnode108 links and the JavaScript parts it loads at start.
debian_node_missing_packages() {
    local entry package file deb
    for entry in "${DEBIAN_NODE_BUILTINS[@]}"; do
        IFS=: read -r package file <<<"$entry"
        [ -e "$file" ] || echo "$package"
    done
    for deb in "$DEBIAN_NODE_DIR"/debs/libnode108_*.deb; do
        [ -e "$deb" ] || continue
        dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -E 's/^ *//; s/[ (].*//' | grep -E '^lib' |
            while read -r package; do
                dpkg -s "$package" >/dev/null 2>&1 || echo "$package"
            done
    done
}

# Makes build/debian-node/bin/node ready (once; later runs are quiet and
# offline) and prints its folder for PATH.
debian_node_bin() {
    local -a missing
    if ! "$DEBIAN_NODE_DIR/bin/node" -e '' >/dev/null 2>&1; then
        if [ ! -x "$DEBIAN_NODE_DIR/root/usr/bin/node" ]; then
            say "unpacking Debian 12's nodejs package into ${DEBIAN_NODE_DIR#"$ROOT"/}/"
            unpack_debian_node || return $EXIT_SETUP
        fi
        mapfile -t missing < <(debian_node_missing_packages)
        [ "${#missing[@]}" -eq 0 ] || install_packages "${missing[@]}"
        "$DEBIAN_NODE_DIR/bin/node" -e '' >/dev/null ||
            { say "Debian's Node in ${DEBIAN_NODE_DIR#"$ROOT"/} does not start (see above)"; return $EXIT_SETUP; }
    fi
    printf '%s\n' "$DEBIAN_NODE_DIR/bin"
}
