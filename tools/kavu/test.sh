# shellcheck shell=bash
# ./kavu test: every test stage, each bounded in time, and the summary.
# Sourced by ./kavu, which defines ROOT, the folders, the exit codes, say and fail.

declare -a SUMMARY=() LOGS=() STAGE_LOGS=()
FAILED=0 BUILD_FAILED=0
# the name pattern of ./kavu test, seen by every stage (each runs in its own process)
PATTERN=${KAVU_TEST_PATTERN:-}
declare -i PASSED_TESTS=0 FAILED_TESTS=0 SKIPPED_TESTS=0

# count_tests LOG: adds the test counts that ctest or node's runner printed.
count_tests() {
    local log=$1 n unmatched
    # ctest: "100% tests passed, 0 tests failed out of 92"
    if n=$(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1) && [ -n "$n" ]; then
        local failed=${n%% *} total=${n##* }
        PASSED_TESTS+=$((total - failed))
        FAILED_TESTS+=$failed
    fi
    # node --test (TAP): "# pass 148", "# fail 0", "# skipped 0"; tests left
    # out by the name pattern count as skipped there, not here. Node marks
    # suites left out that way too, but does not count suites as skipped:
    # only the marks whose block below says no "type: 'suite'" are tests.
    n=$(grep -Eo '^# pass [0-9]+' "$log" | tail -n 1) && PASSED_TESTS+=${n##* }
    n=$(grep -Eo '^# fail [0-9]+' "$log" | tail -n 1) && FAILED_TESTS+=${n##* }
    if n=$(grep -Eo '^# skipped [0-9]+' "$log" | tail -n 1); then
        unmatched=$(awk '
            / # SKIP test name does not match pattern$/ { open = 1; suite = 0; next }
            open && /^[[:space:]]*type: .suite.$/ { suite = 1 }
            open && /^[[:space:]]*\.\.\.$/ { if (!suite) tests++; open = 0 }
            END { print tests + 0 }' "$log")
        SKIPPED_TESTS+=$((${n##* } - unmatched))
    fi
    return 0
}

# stage NAME COMMAND...: runs one stage, bounded in time, and records it.
stage() {
    local name=$1 status log started=$SECONDS why=''
    shift
    printf '\n=== %s\n' "$name"
    mkdir -p "$LOG_DIR"
    log=$LOG_DIR/$(printf '%02d' "${#LOGS[@]}")-${name// /-}.log
    LOGS+=("$log")
    STAGE_LOGS+=("$name" "$log")
    timeout --kill-after=10 "$STAGE_TIMEOUT" "$ROOT/kavu" _call "$@" </dev/null 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    count_tests "$log"
    if [ "$status" -eq 0 ]; then
        SUMMARY+=("passed   $name ($((SECONDS - started)) s)")
    else
        if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
            # timeout's codes: stopped, or killed 10 s after that. What ran
            # unfinished has no verdict in the log: the stage counts as one
            # failed test, and the failure list names it.
            say "$name: stopped after $STAGE_TIMEOUT s"
            printf '%s\n' "$(stage_timeout_line "$name")" >>"$log"
            FAILED_TESTS+=1
            why=', time-out'
        fi
        SUMMARY+=("FAILED   $name ($((SECONDS - started)) s$why)")
        FAILED=1
        [ "$status" -eq "$EXIT_BUILD" ] && BUILD_FAILED=1
    fi
    return "$status"
}

# The line a timed-out stage's log ends with; tools/test_report.mjs lists it.
stage_timeout_line() {
    printf 'kavu test: stage "%s" stopped after %s s (KAVU_STAGE_TIMEOUT)' "$1" "$STAGE_TIMEOUT"
}

skip() {
    SUMMARY+=("skipped  $1 ($2)")
    FAILED=1
}

# build_host_tests DIR [CMAKE ARGS]: configures and builds the host tests there.
build_host_tests() {
    local dir=$1
    shift
    quietly "$dir/configure.log" cmake -S "$ROOT/host-tests" -B "$dir" "$@" &&
        quietly "$dir/build.log" cmake --build "$dir" -j "$JOBS" || return $EXIT_BUILD
}

# The second host build: clang with AddressSanitizer and UndefinedBehaviorSanitizer,
# plus the libFuzzer targets.
build_sanitized_host_tests() {
    CC=clang CXX=clang++ build_host_tests "$SAN_DIR" -DKAVU_SANITIZE=ON
}

run_host_tests() {
    local -a filter=()
    [ -z "$PATTERN" ] || filter=(-R "$PATTERN")
    (cd "$1" && ctest --output-on-failure -j "$JOBS" --timeout 120 "${filter[@]}")
}

run_node_tests() {
    local dir=$1
    local -a files=("$dir"/*.test.js)
    [ -e "${files[0]}" ] || { say "no *.test.js in ${dir#"$ROOT"/}"; return 1; }
    run_node_test_files "${files[@]}"
}

# run_node_test_files FILE...: node's test runner over these files, as many
# files at once as there are cores (its default leaves one core idle, which
# on a two-core machine halves the speed of these stages). A Node that does
# not know the option (before 18.19) runs them with its default.
run_node_test_files() {
    local -a filter=() concurrency=()
    [ -z "$PATTERN" ] || filter=(--test-name-pattern="$PATTERN")
    node --test-concurrency=1 -e 0 2>/dev/null && concurrency=(--test-concurrency="$JOBS")
    (cd "$ROOT" && node --test --test-reporter=tap "${concurrency[@]}" "${filter[@]}" "${@#"$ROOT"/}")
}

# What runs under Debian's Node, a part of each test folder chosen to keep
# the suite within its time: the emulator's loader, debugger packets and
# test API, the benchmark (bench/), the console on the board, the command
# tests of usage, build, set-up and the failure list. Between them they load
# every kind of module the folders hold.
DEBIAN_NODE_TESTS=(
    sim/test/loader.test.js
    sim/test/gdb-packets.test.js
    sim/test/api.test.js
    sim/test/kernel-bench.test.js
    target-tests/console.test.js
    tools/test/kavu.test.js
    tools/test/test_report.test.js
)

# A representative part of the emulator's self-tests, the on-target tests
# and the command tests under Debian 12's own Node 18 (unpacked into
# build/debian-node/ on the first run): what a user of Debian's nodejs runs.
run_debian_node_tests() {
    local bin
    bin=$(debian_node_bin) || return
    export PATH=$bin:$PATH
    say "under $(node --version) from Debian's nodejs package: ${#DEBIAN_NODE_TESTS[@]} test files"
    run_node_test_files "${DEBIAN_NODE_TESTS[@]/#/$ROOT/}"
}

cmd_test() {
    local start=$SECONDS fw_ok=0 ran
    PATTERN=${1:-}
    export KAVU_TEST_PATTERN=$PATTERN
    cmd_setup

    stage "firmware build" cmd_build && fw_ok=1
    stage "firmware build, release form" cmd_build --release
    if stage "host tests build" build_host_tests "$HOST_DIR"; then
        stage "host tests" run_host_tests "$HOST_DIR"
    else
        skip "host tests" "build failed"
    fi
    if stage "sanitizer build" build_sanitized_host_tests; then
        stage "host tests and fuzzing with sanitizers" run_host_tests "$SAN_DIR"
    else
        skip "host tests and fuzzing with sanitizers" "build failed"
    fi
    stage "emulator self-tests" run_node_tests "$SIM_DIR/test"
    if [ "$fw_ok" -eq 1 ]; then
        stage "on-target tests" run_node_tests "$ROOT/target-tests"
    else
        skip "on-target tests" "firmware build failed"
    fi
    stage "command tests" run_node_tests "$ROOT/tools/test"
    if [ "$fw_ok" -eq 1 ]; then
        stage "emulator, on-target and command tests under Debian's Node 18" run_debian_node_tests
    else
        skip "emulator, on-target and command tests under Debian's Node 18" "firmware build failed"
    fi

    printf '\n=== summary (%d s)\n' "$((SECONDS - start))"
    printf '  %s\n' "${SUMMARY[@]}"
    node "$ROOT/tools/test_report.mjs" "$ROOT" "${STAGE_LOGS[@]}"
    ran=$((PASSED_TESTS + FAILED_TESTS))
    if [ -n "$PATTERN" ]; then
        printf 'kavu test: %d tests ran whose names match %s\n' "$ran" "$PATTERN"
    fi
    if [ "$FAILED" -ne 0 ]; then
        printf 'kavu test: FAILED\n'
    else
        printf 'kavu test: all passed\n'
    fi
    printf 'total: %d passed, %d failed, %d skipped\n' "$PASSED_TESTS" "$FAILED_TESTS" "$SKIPPED_TESTS"
    [ "$BUILD_FAILED" -eq 0 ] || exit $EXIT_BUILD
    [ "$FAILED" -eq 0 ] || exit $EXIT_TEST_FAILED
    if [ -n "$PATTERN" ] && [ "$ran" -eq 0 ]; then
        fail $EXIT_USAGE "no test name matches '$PATTERN'"
    fi
}
