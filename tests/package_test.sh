#!/usr/bin/env bash
# Builds the Debian package from a finished build tree, unpacks it into a
# scratch directory and checks what a user would get: the executables, the
# manifest, the desktop entry, the declared library dependencies, and a
# self-test that passes from the unpacked tree.
#   bash tests/package_test.sh BUILD_DIR
set -euo pipefail
BUILD=$(cd "$1" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$BUILD" && cpack --config CPackConfig.cmake -B "$WORK/out" >"$WORK/cpack.log" 2>&1) ||
  { cat "$WORK/cpack.log" >&2; fail "cpack"; }
DEB=$WORK/out/kelmarin_0.2.0_amd64.deb
[ -f "$DEB" ] || fail "no $DEB (got: $(ls "$WORK/out"))"

dpkg-deb -c "$DEB" | awk '{print $6}' | sed 's|^\./|/|' >"$WORK/files"
for f in /usr/bin/kelmarin /usr/bin/kelmarin-app /usr/bin/kelmarin-web /usr/share/kelmarin/server_manifest.json \
         /usr/share/applications/kelmarin.desktop; do
  grep -qx "$f" "$WORK/files" || fail "package lacks $f"
done
# Nothing of the tests rides along.
if grep -E 'standins|_test|bench' "$WORK/files"; then fail "test files in the package"; fi

DEPENDS=$(dpkg-deb -f "$DEB" Depends)
for lib in libcurl4 libsqlite3-0 libarchive13 libre2-9 libssl3 libstdc++6; do
  grep -q "$lib" <<<"$DEPENDS" || fail "Depends lacks $lib: $DEPENDS"
done

DESKTOP=$(dpkg-deb --fsys-tarfile "$DEB" | tar -xO ./usr/share/applications/kelmarin.desktop)
grep -qx 'Exec=kelmarin-app' <<<"$DESKTOP" || fail "desktop entry does not start kelmarin-app"
grep -qx 'Terminal=false' <<<"$DESKTOP" || fail "desktop entry asks for a terminal"

dpkg-deb -x "$DEB" "$WORK/root"
OUT=$(env -u QUINDLE_SERVER_MANIFEST "$WORK/root/usr/bin/kelmarin-app" --selftest) || fail "self-test exit $?"
grep -Eq '^SELFTEST OK \(manifest [^ ]+, [1-9][0-9]* targets\)$' <<<"$OUT" || fail "self-test said: $OUT"
echo "package OK: $(basename "$DEB"); $OUT"
