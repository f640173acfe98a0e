#!/usr/bin/env bash
# Builds the Debian package from a build folder with CPack, then checks it as a user would meet it:
# its fields and file list, the unpacked program (--version without a graphical session, the
# autostart entry it writes), and lintian (no errors; warnings are shown).
#   PackageTest.sh BUILD_DIR VERSION
set -uo pipefail
build=$1
version=$2
work=$(mktemp -d /tmp/ombrix-package-test.XXXXXX)
monitor_pid=""
cleanup() {
  [[ -n $monitor_pid ]] && kill "$monitor_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
check() { # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

# ---- Build ----------------------------------------------------------------------------------
if ! (cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"; echo "FAIL: cpack did not build the package"; exit 1
fi
debs=("$work"/out/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || { cat "$work/cpack.log"; echo "FAIL: expected one .deb"; exit 1; }
deb=${debs[0]}
arch=$(dpkg --print-architecture)
check "file name ombrix-monitor_${version}_${arch}.deb" test "$(basename "$deb")" = "ombrix-monitor_${version}_${arch}.deb"

# ---- Control fields -------------------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
check "Package is ombrix-monitor" test "$(field Package)" = ombrix-monitor
check "Version is $version" test "$(field Version)" = "$version"
check "Architecture is $arch" test "$(field Architecture)" = "$arch"
check "Section is utils" test "$(field Section)" = utils
check "Maintainer is a name and an address" grep -qE '^[^<>]+ <[^@<>]+@[^@<>]+>$' <<<"$(field Maintainer)"
check "Description has a summary and a long text" \
  bash -c '[[ $(head -n1 <<<"$1") == "tray companion for the OMBRIX scanning reader" && $(wc -l <<<"$1") -ge 3 ]]' _ "$(field Description)"
depends=$(field Depends)
for library in libc6 libqt6core6 libqt6gui6 libqt6widgets6 libx11-6 libxtst6; do
  check "Depends (computed from the binaries) names $library" grep -qE "(^|, )$library( |,|$)" <<<"$depends"
done

# ---- File list ------------------------------------------------------------------------------
expected_files=(
  ./usr/bin/ombrix-monitor
  ./usr/bin/ombrix-reader-sim
  ./usr/share/applications/ombrix-monitor.desktop
  ./usr/share/doc/ombrix-monitor/changelog.gz
  ./usr/share/doc/ombrix-monitor/copyright
)
for size in 16 32 48 64 128 256; do
  expected_files+=("./usr/share/icons/hicolor/${size}x${size}/apps/ombrix-monitor.png")
done
expected_files+=(./usr/share/man/man1/ombrix-monitor.1.gz ./usr/share/man/man1/ombrix-reader-sim.1.gz
  ./usr/share/icons/hicolor/scalable/apps/ombrix-monitor.svg ./usr/share/metainfo/com.tavelle.OmbrixMonitor.metainfo.xml
  ./usr/share/ombrix-monitor/translations/ombrix_en.qm)
dpkg-deb -c "$deb" >"$work/contents"
actual=$(awk '$1 !~ /^d/ {print $6}' "$work/contents" | sort)
wanted=$(printf '%s\n' "${expected_files[@]}" | sort)
if [[ "$actual" == "$wanted" ]]; then
  pass "file list"
else
  fail "file list"; diff <(echo "$wanted") <(echo "$actual") | sed 's/^/  /'
fi
check "every entry belongs to root" test -z "$(awk '$2 != "root/root"' "$work/contents")"
check "programs are executable, other files are not" test -z "$(awk '
  $1 !~ /^d/ && (($6 ~ /\/bin\// && $1 != "-rwxr-xr-x") || ($6 !~ /\/bin\// && $1 != "-rw-r--r--"))' "$work/contents")"

# ---- Unpacked files -------------------------------------------------------------------------
root=$work/root
dpkg-deb -x "$deb" "$root" || { echo "FAIL: dpkg-deb -x"; exit 1; }
for size in 16 32 48 64 128 256; do
  icon=$root/usr/share/icons/hicolor/${size}x${size}/apps/ombrix-monitor.png
  check "icon ${size}x${size} is a PNG of that size" grep -q "PNG image data, $size x $size," <<<"$(file -b "$icon")"
done
for program in ombrix-monitor ombrix-reader-sim; do
  check "$program is stripped" grep -q ", stripped" <<<"$(file -b "$root/usr/bin/$program")"
done
svg=$root/usr/share/icons/hicolor/scalable/apps/ombrix-monitor.svg
check "scalable icon is an SVG document" bash -c 'xmllint --noout "$1" && grep -q "<svg " "$1"' _ "$svg"
metainfo=$root/usr/share/metainfo/com.tavelle.OmbrixMonitor.metainfo.xml
if appstreamcli validate --no-net --pedantic "$metainfo" >"$work/appstream.log" 2>&1; then
  pass "AppStream metainfo validates (appstreamcli validate)"
else
  fail "AppStream metainfo validates (appstreamcli validate)"; sed 's/^/  /' "$work/appstream.log"
fi
check "metainfo names the desktop entry and version $version" \
  bash -c 'grep -q "<launchable type=\"desktop-id\">ombrix-monitor.desktop</launchable>" "$1" &&
           grep -q "<release version=\"$2\"" "$1"' _ "$metainfo" "$version"
desktop=$root/usr/share/applications/ombrix-monitor.desktop
check "desktop entry starts ombrix-monitor" grep -qx "Exec=ombrix-monitor" "$desktop"
check "desktop entry shows the packaged icon" grep -qx "Icon=ombrix-monitor" "$desktop"
check "changelog names version $version" grep -q "^ombrix-monitor ($version) " <(gzip -dc "$root/usr/share/doc/ombrix-monitor/changelog.gz")
for page in ombrix-monitor ombrix-reader-sim; do
  check "manual page $page renders without warnings" \
    bash -c 'out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$1" 2>&1 >/dev/null) && [[ -z $out ]]' \
    _ "$root/usr/share/man/man1/$page.1.gz"
done

# ---- The unpacked program -------------------------------------------------------------------
no_session=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM)
out=$("${no_session[@]}" "$root/usr/bin/ombrix-monitor" --version 2>"$work/version.err")
status=$?
check "unpacked ombrix-monitor --version prints 'OMBRIX Monitor $version' and exits 0" \
  test "$status:$out" = "0:OMBRIX Monitor $version"
[[ -s $work/version.err ]] && { echo "  standard error:"; sed 's/^/  /' "$work/version.err"; }
"${no_session[@]}" "$root/usr/bin/ombrix-monitor" --no-such-option >/dev/null 2>&1
check "unpacked ombrix-monitor refuses an unknown option with exit status 2" test $? -eq 2

# Runs `ombrix-monitor` (the rest of the arguments are the command) in a temporary home until it
# has written its autostart entry, then ends it; prints the entry.
autostart_entry() {
  local home; home=$(mktemp -d "$work/home.XXXXXX")
  mkdir -p "$home/dev" "$home/runtime"; chmod 700 "$home/runtime"
  HOME=$home XDG_CONFIG_HOME=$home/config XDG_STATE_HOME=$home/state XDG_RUNTIME_DIR=$home/runtime \
    OMBRIX_DEVICE_DIR=$home/dev OMBRIX_LOCK_FILE=$home/lock QT_QPA_PLATFORM=offscreen \
    DBUS_SESSION_BUS_ADDRESS=unix:path=$home/no-bus \
    "$@" >"$home/output" 2>&1 &
  monitor_pid=$!
  local entry=$home/config/autostart/ombrix-monitor.desktop deadline=$((SECONDS + 60))
  until [[ -s $entry ]] || ((SECONDS > deadline)) || ! kill -0 "$monitor_pid" 2>/dev/null; do sleep 0.1; done
  kill -TERM "$monitor_pid" 2>/dev/null; wait "$monitor_pid" 2>/dev/null; monitor_pid=""
  if [[ -s $entry ]]; then cat "$entry"; else sed 's/^/  monitor: /' "$home/output" >&2; fi
}

entry=$(autostart_entry "$root/usr/bin/ombrix-monitor")
check "autostart entry written by the unpacked program starts that program" \
  grep -qxF "Exec=\"$root/usr/bin/ombrix-monitor\"" <<<"$entry"
check "autostart entry shows the packaged icon" grep -qx "Icon=ombrix-monitor" <<<"$entry"
check "autostart entry carries TryExec, so it starts nothing once the program is gone" \
  grep -qxF "TryExec=$root/usr/bin/ombrix-monitor" <<<"$entry"

# The same program seen at /usr/bin, where the package installs it: a private mount namespace puts
# the unpacked /usr/bin there, nothing outside the test sees it.
namespace=(unshare --mount --propagation private)
[[ $(id -u) -eq 0 ]] || namespace=(unshare --user --map-root-user --mount --propagation private)
if "${namespace[@]}" mount --bind "$root/usr/bin" /usr/bin 2>/dev/null; then
  entry=$(autostart_entry "${namespace[@]}" sh -c 'mount --bind "$1" /usr/bin && exec /usr/bin/ombrix-monitor' \
    sh "$root/usr/bin")
  check "autostart entry written by the installed program starts /usr/bin/ombrix-monitor" \
    grep -qx 'Exec="/usr/bin/ombrix-monitor"' <<<"$entry"
else
  echo "skipped: no mount namespace here, the program was not run from /usr/bin"
fi

# ---- lintian --------------------------------------------------------------------------------
lintian --tag-display-limit 0 --display-info "$deb" >"$work/lintian.log" 2>&1
echo "lintian:"
grep -v "running with root privileges" "$work/lintian.log" | sed 's/^/  /'
check "lintian reports no error" test -z "$(grep '^E:' "$work/lintian.log")"

echo
if ((failures > 0)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all package checks passed"
