#!/usr/bin/env bash
# Builds the Debian package from the build folder given ($1) with CPack into
# a scratch folder, then checks its file list, its dependencies, its service
# unit and that the packaged binary runs. Prints lintian's findings when
# lintian is installed; they don't fail the test.
set -euo pipefail
build=$(cd "$1" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

fail() { echo "check_package: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >/dev/null
debs=("$out"/fitsweep_*_*.deb)
[ -f "${debs[0]}" ] || fail "cpack made no package"
deb=${debs[0]}

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
want=$(sort <<'LIST'
./usr/bin/fitsweep
./usr/lib/systemd/system/fitsweep.service
./usr/lib/systemd/system/fitsweep.timer
./usr/share/doc/fitsweep/changelog.gz
./usr/share/doc/fitsweep/fitsweep.env.example
./usr/share/doc/fitsweep/fitsweep.rules.yml
./usr/share/man/man1/fitsweep.1.gz
LIST
)
[ "$files" = "$want" ] || fail "unexpected file list:"$'\n'"$(diff <(echo "$want") <(echo "$files"))"

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libpq5 librabbitmq4 libcurl4; do
  [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] || fail "Depends lacks $lib: $depends"
done

# Installed, not enabled: no maintainer script starts or enables anything.
for script in postinst preinst prerm postrm; do
  if dpkg-deb -I "$deb" "$script" >/dev/null 2>&1; then fail "the package carries a $script"; fi
done

root="$out/root"
dpkg-deb -x "$deb" "$root"
grep -qx 'ExecStart=/usr/bin/fitsweep' "$root/usr/lib/systemd/system/fitsweep.service" ||
  fail "the service does not start /usr/bin/fitsweep"
"$root/usr/bin/fitsweep" --version | grep -q '^fitsweep [0-9]' || fail "the packaged binary does not run"
gzip -dc "$root/usr/share/man/man1/fitsweep.1.gz" | grep -q '^\.SH SETTINGS' || fail "the man page is not the one"

if command -v lintian >/dev/null; then
  echo "check_package: lintian says:"
  lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v 'running with root privileges' || true
fi
echo "check_package: $(basename "$deb") is complete"
