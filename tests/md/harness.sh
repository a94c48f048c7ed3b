#!/bin/bash
# The VM harness's own failures: a VM that overruns its time is killed and
# its console shown, and a machine without Debian's archive fails with that
# reason rather than skipping.
# Usage: harness.sh CACHE SEEDED_TREE ROW (ROW: a row already made in CACHE)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cache=$(realpath "$1")
seeded_tree=$2
row=$3

work=$(mktemp -d /tmp/quill-md-harness.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A cache of its own, sharing the .debs and the VM already made.
mkdir "$work/cache"
ln -s "$cache/debs" "$work/cache/debs"
for vm in "$cache"/vm-*; do ln -s "$vm" "$work/cache/"; done

status=0
MD_VM_TIMEOUT=2 bash "$here/mdvm.sh" build "$work/cache" "$seeded_tree" "$row" \
    > "$work/out" 2>&1 || status=$?
cat "$work/out"
[ "$status" -ne 0 ] || fail "a VM given 2 s made $row"
grep -q "did not finish within 2 s and was killed" "$work/out" || fail "the timeout is not said"
grep -q -- "---- VM console" "$work/out" || fail "the console is not shown"
if pgrep -f "qemu-system-x86_64.*$work/cache" >/dev/null; then
    fail "a QEMU of the run is still there"
fi
for made in "$work/cache/rows/$row"-*; do
    [[ $made =~ -[0-9a-f]{16}$ ]] && fail "a killed run left a row behind: $made"
done

# apt-get that finds no archive, in an empty cache.
mkdir -p "$work/bin" "$work/empty"
cat > "$work/bin/apt-get" <<'APT'
#!/bin/sh
echo "E: Unable to locate package $3" >&2
exit 100
APT
chmod +x "$work/bin/apt-get"
status=0
PATH="$work/bin:$PATH" bash "$here/mdvm.sh" build "$work/empty" "$seeded_tree" "$row" \
    > "$work/out" 2>&1 || status=$?
cat "$work/out"
[ "$status" -ne 0 ] || fail "$row made without Debian's packages"
grep -q "apt-get download of linux-image-amd64, mdadm and busybox-static failed" "$work/out" \
    || fail "the failed download is not said"
[ "$(grep -c '^mdvm:' "$work/out")" -eq 1 ] || fail "the harness ran on after the failed download"
echo "the harness kills an overrunning VM and says a failed download"
