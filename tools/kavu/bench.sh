# shellcheck shell=bash
# ./kavu bench: the benchmark, in emulated cycles.
# Sourced by ./kavu, which defines ROOT, the folders, the exit codes, say and fail.

# The benchmark (bench/run.js): the kernel's latencies in emulated cycles, the
# sizes, the emulator's speed. Set-up and build talk on stderr only: stdout is
# the report. ARGS go to bench/run.js (--json, --rounds N, --speed-runs N).
cmd_bench() {
    setup_for node firmware >&2 || exit $EXIT_SETUP
    cmd_build >&2 || exit $EXIT_BUILD
    cmd_build --release >&2 || exit $EXIT_BUILD
    exec node "$ROOT/bench/run.js" --build-dir "$FW_DIR" --release-build-dir "$FW_RELEASE_DIR" "$@"
}
