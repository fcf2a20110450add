#!/bin/bash
# Builds the Debian package, checks what it holds, unpacks it and runs the unpacked
# binary; the unit passes systemd-analyze verify against that binary.
set -euo pipefail
build=$1
want_version=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log"; fail "cpack"; }
deb=$(ls "$tmp"/out/*.deb)
dpkg-deb -c "$deb" | awk '{print $1, $6}' >"$tmp/contents"
for path in ./usr/bin/quillmark ./usr/bin/quillmark-encrypt-password ./lib/systemd/system/quillmark.service \
            ./etc/quillmark/config.yaml ./usr/share/doc/quillmark/operator-guide.md \
            ./usr/share/doc/quillmark/examples/config.yaml ./usr/share/doc/quillmark/examples/additional-config.yml; do
  grep -q " $path\$" "$tmp/contents" || fail "$path missing from the package"
done
grep -q '^-rwxr-xr-x ./usr/bin/quillmark$' "$tmp/contents" || fail "the service is not executable"
for sql in "$(dirname "$0")"/../../migrations/*.sql; do
  grep -q " ./usr/share/quillmark/migrations/$(basename "$sql")\$" "$tmp/contents" || fail "migration $sql missing"
done
[[ $(dpkg-deb -f "$deb" Package) == quillmark ]] || fail "package name"
dpkg-deb -f "$deb" Depends | grep -q libcurl || fail "no library dependencies recorded"
dpkg-deb -I "$deb" conffiles | grep -qx /etc/quillmark/config.yaml || fail "configuration is not a conffile"

dpkg-deb -x "$deb" "$tmp/root"
out=$("$tmp/root/usr/bin/quillmark" -version) || fail "-version exited $?"
grep -q "\"version\":\"$want_version\"" <<<"$out" || fail "-version printed: $out"

if command -v systemd-analyze >/dev/null; then
  sed "s#/usr/bin/quillmark#$tmp/root/usr/bin/quillmark#g" "$tmp/root/lib/systemd/system/quillmark.service" \
    >"$tmp/quillmark.service"
  systemd-analyze verify "$tmp/quillmark.service" || fail "systemd-analyze verify"
fi
echo "package ok: $(basename "$deb")"
