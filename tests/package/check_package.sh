#!/usr/bin/env bash
# Builds the Debian package from the build folder given ($1) with CPack into
# a scratch folder, then checks its file list, its dependencies, its service
# unit and that the packaged binary runs. As root, it installs the package
# into a throwaway root with dpkg (the maintainer scripts run against it
# through DPKG_ROOT), checks the user, the folders and their modes, enables
# the timer there, and checks that removal masks the units, that installing
# again unmasks them, and that purge leaves no unit link behind. lintian's findings are printed when lintian is installed; an error
# among them fails the test.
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
./usr/lib/sysusers.d/fitsweep.conf
./usr/lib/tmpfiles.d/fitsweep.conf
./usr/share/doc/fitsweep/changelog.gz
./usr/share/doc/fitsweep/copyright
./usr/share/doc/fitsweep/fitsweep.env.example
./usr/share/doc/fitsweep/fitsweep.rules.yml
./usr/share/lintian/overrides/fitsweep
./usr/share/man/man1/fitsweep.1.gz
LIST
)
[ "$files" = "$want" ] || fail "unexpected file list:"$'\n'"$(diff <(echo "$want") <(echo "$files"))"

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libpq5 librabbitmq4 libcurl4; do
  [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] || fail "Depends lacks $lib: $depends"
done

# The maintainer scripts are there; none ships in a form dpkg can't run.
for script in postinst prerm postrm; do
  dpkg-deb -I "$deb" "$script" | head -n1 | grep -qx '#!/bin/sh' || fail "no $script"
done
if dpkg-deb -I "$deb" preinst >/dev/null 2>&1; then fail "the package carries a preinst"; fi

root="$out/root"
dpkg-deb -x "$deb" "$root"
grep -qx 'ExecStart=/usr/bin/fitsweep' "$root/usr/lib/systemd/system/fitsweep.service" ||
  fail "the service does not start /usr/bin/fitsweep"
for unit in fitsweep.service fitsweep.timer; do
  grep -qx 'Documentation=man:fitsweep(1)' "$root/usr/lib/systemd/system/$unit" ||
    fail "$unit names no documentation"
done
"$root/usr/bin/fitsweep" --version | grep -q '^fitsweep [0-9]' || fail "the packaged binary does not run"
gzip -dc "$root/usr/share/man/man1/fitsweep.1.gz" | grep -q '^\.TH FITSWEEP 1 "[0-9-]\+"' ||
  fail "the man page is not the one, or it has no date"

if [ "$(id -u)" -eq 0 ] && command -v systemd-sysusers >/dev/null; then
  # A throwaway root with an empty dpkg database; the scripts run outside a
  # chroot, with DPKG_ROOT set, as dpkg runs them for such a root.
  target="$out/target"
  mkdir -p "$target/var/lib/dpkg/info" "$target/var/lib/dpkg/updates" "$target/var/log" "$target/etc"
  touch "$target/var/lib/dpkg/status" "$target/var/lib/dpkg/available"
  dpkg_root() {
    dpkg --root="$target" --force-script-chrootless --force-depends --log=/dev/null "$@" \
      >"$out/dpkg.log" 2>&1 || fail "dpkg $*:"$'\n'"$(cat "$out/dpkg.log")"
  }
  dpkg_root -i "$deb"

  user=$(grep '^fitsweep:' "$target/etc/passwd") || fail "postinst made no fitsweep user"
  IFS=: read -r _ _ _ gid _ home shell <<<"$user"
  [ "$home:$shell" = "/srv/fitsweep:/usr/sbin/nologin" ] || fail "fitsweep user: $user"
  grep -q "^fitsweep:x:$gid:" "$target/etc/group" || fail "no fitsweep group of gid $gid"
  # Mode, owner and group of each path the unit needs.
  while read -r path mode owner group; do
    got=$(stat -c '%a %u %g' "$target$path" 2>/dev/null) || fail "postinst made no $path"
    [ "$got" = "$mode $owner $group" ] || fail "$path: $got, want $mode $owner $group"
  done <<PATHS
/srv/fitsweep 755 0 0
/srv/fitsweep/app 755 0 0
/srv/fitsweep/app/bin 750 0 $gid
/etc/fitsweep 750 0 $gid
/etc/fitsweep/fitsweep.env 640 0 $gid
PATHS
  [ ! -s "$target/etc/fitsweep/fitsweep.env" ] || fail "the env file is not empty"
  links() { find "$target/etc/systemd" -name 'fitsweep.*' 2>/dev/null | sort; }
  [ -z "$(links)" ] || fail "installing enabled a unit: $(links)"

  # The administrator enables the timer; removal disables it (masks it until
  # a purge or a reinstall) and keeps the user, the data and the env file.
  systemctl --root="$target" enable fitsweep.timer >/dev/null 2>&1 || fail "systemctl enable"
  echo "cv" >"$target/srv/fitsweep/app/bin/cv.txt"
  dpkg_root -r fitsweep
  [ ! -e "$target/usr/bin/fitsweep" ] || fail "removal left the binary"
  [ "$(readlink "$target/etc/systemd/system/fitsweep.timer")" = /dev/null ] ||
    fail "removal left the timer enabled: $(links)"
  [ -e "$target/etc/fitsweep/fitsweep.env" ] || fail "removal took the env file"
  # Installing again unmasks both units: the timer enabled before is enabled
  # again, and after a disable it can be enabled anew.
  dpkg_root -i "$deb"
  for unit in fitsweep.timer fitsweep.service; do
    [ ! -L "$target/etc/systemd/system/$unit" ] || fail "reinstalling left $unit masked: $(links)"
  done
  state=$(systemctl --root="$target" is-enabled fitsweep.timer 2>&1) || true
  [ "$state" = enabled ] || fail "reinstalling left the timer $state"
  systemctl --root="$target" disable fitsweep.timer >/dev/null 2>&1 || fail "systemctl disable"
  systemctl --root="$target" enable fitsweep.timer >/dev/null 2>&1 ||
    fail "systemctl enable after a reinstall"
  dpkg_root -r fitsweep
  dpkg_root -P fitsweep
  [ -z "$(links)" ] || fail "purge left unit links: $(links)"
  [ ! -e "$target/etc/fitsweep" ] || fail "purge left /etc/fitsweep"
  grep -q '^fitsweep:' "$target/etc/passwd" || fail "purge took the user"
  [ -f "$target/srv/fitsweep/app/bin/cv.txt" ] || fail "purge took the data"
  echo "check_package: installed, removed and purged in a throwaway root"
else
  echo "check_package: the install in a throwaway root needs root and systemd-sysusers: skipped"
fi

if command -v lintian >/dev/null; then
  echo "check_package: lintian says:"
  findings=$(lintian --pedantic --tag-display-limit 0 "$deb" 2>&1 | grep -v 'running with root privileges' || true)
  echo "$findings"
  if grep -q '^E: ' <<<"$findings"; then fail "lintian found errors"; fi
fi
echo "check_package: $(basename "$deb") is complete"
