# Shared by the scripts that time our programs beside other JPEG 2000 tools; sourced, not run.

# Stops the script, naming the first of the programs given that cannot be run.
require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/setup-debian.sh installs the packages)" >&2; exit 1; }
  done
}

# Sets `work` to a new scratch directory, on tmpfs where there is one, removed when the script exits.
make_work_dir() {  # name
  local base=/dev/shm
  [[ -d $base ]] || base=${TMPDIR:-/tmp}
  work=$(mktemp -d "$base/$1_XXXXXX")
  trap 'rm -rf "$work"' EXIT
}
