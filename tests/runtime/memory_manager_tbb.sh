#!/bin/sh
# Runs copies of the memory-manager probe from a directory with or without libtbbmalloc.so.2 beside it.
# The probe is copied, not linked, because the manager looks beside the executable's real path.
# Usage: memory_manager_tbb.sh present|absent|partial <probe> <work directory> <library>
#   present: <library> is the system's libtbbmalloc.so.2 (linked beside the copy);
#   partial: <library> lacks entry points (copied beside it); absent: <library> is ignored.
set -eu
case_name=$1 probe=$2 work=$3 library=$4

rm -rf "$work"
mkdir -p "$work"
cp "$probe" "$work/probe"
case $case_name in
present)
    if [ ! -e "$library" ]; then
        echo "skipped: $library is not installed"
        exit 77
    fi
    ln -s "$library" "$work/libtbbmalloc.so.2" ;;
partial) cp "$library" "$work/libtbbmalloc.so.2" ;;
absent) ;;
*) echo "unknown case $case_name" >&2; exit 2 ;;
esac

# run <expected method> tbb|no-tbb <value, or "unset">
run() {
    if [ "$3" = unset ]; then
        env -u SORREL_MEMORY_MANAGEMENT_METHOD "$work/probe" "$1" "$2"
    else
        env SORREL_MEMORY_MANAGEMENT_METHOD="$3" "$work/probe" "$1" "$2"
    fi
    echo "ok: SORREL_MEMORY_MANAGEMENT_METHOD=$3 gives method $1"
}

case $case_name in
present)
    for value in unset "" 0 1; do run 1 tbb "$value"; done
    run 2 tbb 2
    run 3 tbb 3 ;;
absent | partial)
    for value in unset "" 0 1 2; do run 2 no-tbb "$value"; done
    run 3 no-tbb 3 ;;
esac
