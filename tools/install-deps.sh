#!/usr/bin/env bash
# Installs the Debian packages the build needs, if any are missing.
set -euo pipefail

packages=(cmake ninja-build g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev tshark juce-modules-source)
# The control panel's window tests: a virtual X display, a pointer driven
# through the X server, and a font for any text not drawn with the panel's own.
packages+=(xvfb xauth xdotool libxtst-dev fonts-dejavu-core)

# Two of our scripts started side by side (./run.sh and ./test.sh) take turns:
# the second waits here and then finds nothing missing.
exec 9>"${TMPDIR:-/tmp}/lumo-install-deps.lock"
flock 9

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing the Debian packages the build needs: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
    sudo=""
elif command -v sudo >/dev/null; then
    sudo="sudo"
else
    echo "Missing packages and not root: ${missing[*]}" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# wireshark-common (pulled in by tshark) asks whether non-root users may
# capture; answer no beforehand so the install never stops to ask.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $sudo debconf-set-selections
# Any other install that holds the package manager's lock is waited for, not
# failed on. The package manager's own output goes to a log, shown only when
# the install fails.
lock_wait=(-o DPkg::Lock::Timeout=900)
log="$(mktemp "${TMPDIR:-/tmp}/lumo-install.XXXXXX")"
if ! { $sudo apt-get "${lock_wait[@]}" update -qq &&
       $sudo apt-get "${lock_wait[@]}" install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "Installing the packages failed (the package manager's output is above)." >&2
    rm -f "$log"
    exit 1
fi
rm -f "$log"
echo "Installed."
