# The start of the scripts that write a database with orvane-build (build-real-db.sh,
# build-city-db.sh, build-city-asn-db.sh), sourced by them with their arguments: checks
# that there is exactly one, OUT.bin, and sets root (this checkout) and builder
# (orvane-build from $ORVANE_BUILD_TOOL, else from build/tools/ of this checkout).
if [ $# -ne 1 ]; then
  echo "usage: $0 OUT.bin" >&2
  exit 2
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
builder="${ORVANE_BUILD_TOOL:-$root/build/tools/orvane-build}"
if [ ! -x "$builder" ]; then
  echo "$0: no orvane-build at $builder (build the project, or set ORVANE_BUILD_TOOL)" >&2
  exit 2
fi
