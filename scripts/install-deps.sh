#!/usr/bin/env bash
# Installs the Debian packages the build needs; only the missing ones, so it is cheap to re-run.
set -euo pipefail

packages=(
  build-essential cmake g++ make ninja-build
  ccache                   # not needed to build, but makes rebuilds and other clones cheap
  stress-ng                # loads the machine to check that the timing-dependent tests hold
  libspdlog-dev libfmt-dev libcli11-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libjs-chart.js
  # Only the tests need it: they open the HTML report in headless Chromium.
  chromium
  libxml2-utils            # xmllint: the tests read the JUnit summary with a real XML parser
  clang libclang-rt-14-dev # libFuzzer for the fuzz preset (scripts/fuzz.sh)
  clang-format             # CI checks the formatting with it
  # `make package` and its checks: dpkg-shlibdeps computes the packages' Depends, lintian checks
  # the packages, mandoc checks the manual pages, man-db shows them.
  dpkg-dev lintian mandoc man-db
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
