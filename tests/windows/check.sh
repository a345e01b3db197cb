# Shared by the Windows check scripts: check NAME EXPECTED ACTUAL prints ok or what differed, and counts
# the failures in $failures.
failures=0
check() {
    if [ "$2" = "$3" ]; then
        echo "ok: $1"
    else
        echo "FAILED: $1"
        echo "  expected: $2"
        echo "  actual:   $3"
        failures=$((failures + 1))
    fi
}
