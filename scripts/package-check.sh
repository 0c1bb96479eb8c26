#!/usr/bin/env bash
# Proves the packages that `make package` left in build/package/packages/:
#   ./scripts/package-check.sh lint     lintian (errors and warnings fail) and the manual pages
#   ./scripts/package-check.sh install  installs both on this machine with dpkg, runs the installed
#                                        tool on the installed simulator with the installed example
#                                        configuration, then purges both and checks nothing is left
# `install` needs root and really writes to /usr, /etc and /var: it refuses to start when anything
# of the packages is already there, and purges what it installed however it ends.
set -euo pipefail
cd "$(dirname "$0")/.."

tool_pkg=quarvel-accelerator-integration-tool
sim_pkg=quarvelsim
packages_dir=build/package/packages
tool_deb=$(ls "$packages_dir"/${tool_pkg}_*.deb)
sim_deb=$(ls "$packages_dir"/${sim_pkg}_*.deb)

fail() {
  echo "package check: $*" >&2
  exit 1
}

lint() {
  for page in docs/man/*.1; do
    mandoc -Tlint "$page" || fail "$page: mandoc -Tlint finds the above"
    [ -z "$(groff -ww -z -man "$page" 2>&1)" ] || fail "$page: groff warns"
  done
  # Each remaining tag is overridden in packaging/lintian/ with its reason.
  lintian --fail-on error,warning --tag-display-limit 0 "$tool_deb" "$sim_deb"
  local depends
  depends=$(dpkg-deb -f "$tool_deb" Depends)
  [[ "$depends" == *libquarvelrt1* && "$depends" == *libc6* ]] ||
    fail "the tool's Depends lack the runtime or the C library: $depends"
  echo "package check: lint passed (Depends: $depends)"
}

# Every path of ours has "quarvel" in its name (binaries, library, data, docs, dpkg's own records).
ours_on_system() {
  find /etc /usr /var -xdev -name '*quarvel*' 2>/dev/null | sort
}

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed\|config-files\|half"
}

work=""
before=""
cleanup() {
  local status=$?
  set +e
  for p in "$tool_pkg" "$sim_pkg"; do
    if dpkg-query -W "$p" >/dev/null 2>&1; then
      dpkg --purge "$p" >/dev/null || echo "package check: could not purge $p" >&2
    fi
  done
  # Whatever of ours survived the purge is reported as a failure by the check below; here it goes,
  # so that a failed check leaves the machine as it found it. Nothing of ours was there before.
  # dpkg's own records are left to dpkg: a package it could not purge is named above.
  if [ -n "$before" ]; then
    comm -13 "$before" <(ours_on_system) | grep -v '^/var/lib/dpkg/' | sort -r |
      while read -r path; do rm -rf -- "$path"; done
  fi
  [ -n "$work" ] && rm -rf -- "$work"
  exit "$status"
}

install_and_run() {
  [ "$(id -u)" -eq 0 ] || fail "install needs root: it installs the packages with dpkg"
  for p in "$tool_pkg" "$sim_pkg" libquarvelrt1; do
    ! dpkg-query -W "$p" >/dev/null 2>&1 ||
      fail "$p is known to dpkg already; this check leaves installed packages alone"
  done
  work=$(mktemp -d)
  before="$work/before"
  ours_on_system >"$before"
  [ ! -s "$before" ] && [ ! -e /var/quarvel_accelerator_integration_tool ] ||
    fail "files of the packages are on this machine already: $(head -3 "$before")"
  trap cleanup EXIT
  # What of the packages' paths is there before (/usr/bin, ...) stays after the purge.
  for deb in "$sim_deb" "$tool_deb"; do
    dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\.||' -e 's|/$||' -e '/^$/d'
  done | sort -u | while read -r path; do
    if [ -e "$path" ]; then echo "$path"; fi
  done >"$work/there_before"
  dpkg -i "$sim_deb" "$tool_deb"
  # Outputs are read whole before they are matched: under pipefail a `cmd | grep -q` fails when
  # grep stops reading early and cmd dies of SIGPIPE.
  local conffiles
  conffiles=$(dpkg-query -W -f='${Conffiles}\n' "$tool_pkg")
  grep -q "/etc/quarvel_accelerator_integration_tool/input.json" <<<"$conffiles" ||
    fail "the example configuration is no conffile"
  dpkg -L "$tool_pkg" "$sim_pkg" | grep -vx '/\.' | sort -u >"$work/listed"

  local tool=/usr/bin/quarvel_accelerator_integration_tool
  local libraries
  libraries=$(ldd "$tool")
  grep -Eq "libquarvelrt.so.1 => (/usr)?/lib/[^ ]*/libquarvelrt.so.1 " <<<"$libraries" ||
    fail "the installed tool does not load the installed runtime: $(grep quarvelrt <<<"$libraries")"
  # The tool leaves its log in the working directory, even for -v and -g.
  cd "$work"
  [ "$("$tool" -v)" = "version: $(dpkg-query -W -f='${Version}' "$tool_pkg")" ] ||
    fail "-v prints $("$tool" -v)"
  "$tool" -g generated.json || fail "-g failed"
  cmp "$work/generated.json" /etc/quarvel_accelerator_integration_tool/input.json ||
    fail "-g did not copy the installed example"
  # A width other than 80 keeps man-db from caching the formatted page under /var/cache/man.
  local page
  page=$(MANPAGER=cat MANWIDTH=120 man quarvel_accelerator_integration_tool 2>&1) ||
    fail "man failed on the tool's page: $page"
  grep -q "EXIT STATUS" <<<"$page" || fail "man does not show the tool's page"
  page=$(MANPAGER=cat MANWIDTH=120 man quarvelsim 2>&1) || fail "man failed on the simulator's page: $page"
  grep -q "SYNOPSIS" <<<"$page" || fail "man does not show the simulator's page"

  # The whole battery of the example, about 45 s at this time scale; a hang is cut off.
  mkdir "$work/run"
  local status=0
  (cd run && timeout --kill-after=10 600 /usr/bin/quarvelsim --time-scale 100 -- \
    "$tool" /etc/quarvel_accelerator_integration_tool/input.json) || status=$?
  [ "$status" -eq 0 ] || fail "the installed tool ended with status $status"
  for f in summary.json summary.html summary.junit.xml .quarvel_accelerator_integration_tool.log; do
    [ -s "$work/run/$f" ] || fail "the run left no $f in its working directory"
  done
  ls "$work"/run/integration_tool_reports/*/summary.json >/dev/null ||
    fail "the run left no report folder"

  dpkg --purge "$tool_pkg" "$sim_pkg"
  local left=""
  while read -r path; do
    if { [ -e "$path" ] || [ -L "$path" ]; } && ! grep -qxF "$path" "$work/there_before"; then
      left+="$path "
    fi
  done <"$work/listed"
  [ -z "$left" ] || fail "the purge left files the packages listed: $left"
  local stray
  stray=$(comm -13 "$before" <(ours_on_system))
  [ -z "$stray" ] || fail "stray files after the purge: $stray"
  echo "package check: installed, ran, -v, -g, man and purged without a trace"
}

case "${1:-}" in
  lint) lint ;;
  install) install_and_run ;;
  *) fail "usage: $0 lint|install" ;;
esac
