#!/usr/bin/env bash
# The Debian package on a machine that never built it. Builds the package from the release
# preset, holds it to lintian and to the shipped build's rules, then installs it with apt on a
# fresh minimal Debian 12 root (Debian's packages only, no recommends, so a missing dependency
# fails) and runs the components there. Needs root; exits 77 otherwise.
#
#   build-release/ --cpack--> velloro-companions_V_amd64.deb --> lintian, contents checked,
#                                                               run where it was unpacked
#   /tmp/velloro-package.XXXXXX/root   mmdebstrap bookworm, variant apt, + nodejs
#     /tmp/<deb> /tmp/run_installed.sh        copied in
#     apt-get install /tmp/<deb>               dependencies from Debian's mirror
#     run_installed.sh /usr/lib/velloro V      in a clean environment
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the package test needs root (mmdebstrap makes a Debian root and chroot runs in it)"
  exit 77
fi
for tool in mmdebstrap lintian dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/deps.sh installs it)"; exit 1; }
done

started=$(date +%s)
work=$(mktemp -d /tmp/velloro-package.XXXXXX)
cleanup() {
  # mmdebstrap unmounts what it mounted; should a cut-short run leave a mount, undo it rather
  # than delete through it.
  awk -v root="$work/" 'index($2, root) == 1 { print $2 }' /proc/self/mounts | sort -r |
    while read -r mount; do umount -l "$mount" || true; done
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
fail() {
  echo "FAIL: $*"
  exit 1
}

deb=$(bash "$here/packaging/build-package.sh")
version=$(dpkg-deb -f "$deb" Version)
echo "package: $deb"

lintian_status=0
tags=$(lintian --fail-on error "$deb" 2>&1) || lintian_status=$?
grep -v 'running with root privileges' <<<"$tags" || true
[ "$lintian_status" -eq 0 ] || fail "lintian found errors in ${deb##*/}"

# The shipped build reads none of the development overrides and names nothing of this tree.
dpkg-deb -x "$deb" "$work/contents"
for hook in LOOMSTEAD_FEEDBACK_URL LOOMSTEAD_ACCOUNT_URL LOOMSTEAD_CA_FILE FEEDBACK_TEST_DRIVER \
  TUNNEL_PATH_IMPAIRMENT TUNNEL_NET_STATS; do
  if found=$(grep -rlaF "$hook" "$work/contents"); then
    fail "the shipped ${found##*/} still reads $hook"
  fi
done
if found=$(grep -rlaF "$here" "$work/contents"); then
  fail "the shipped ${found##*/} names the build tree $here"
fi

# Unpacked elsewhere than the prefix it was built for, it runs all the same.
echo "unpacked under $work/contents:"
env -i PATH=/usr/bin:/bin sh "$here/packaging/tests/run_installed.sh" \
  "$work/contents/usr/lib/velloro" "$version" || fail "the unpacked components do not run"

mmdebstrap --mode=root --variant=apt --include=nodejs --aptopt='Acquire::Retries "3"' \
  --customize-hook="copy-in $deb $here/packaging/tests/run_installed.sh /tmp" \
  --customize-hook="chroot \"\$1\" apt-get install -y --no-install-recommends /tmp/${deb##*/}" \
  --customize-hook="chroot \"\$1\" env -i PATH=/usr/bin:/bin sh /tmp/run_installed.sh /usr/lib/velloro $version" \
  bookworm "$work/root" >"$work/mmdebstrap.log" 2>&1 || {
  grep -vE '^(I|W): (running|cleaning)' "$work/mmdebstrap.log" | tail -40
  fail "installing or running the package in a fresh Debian 12 root failed"
}
echo "installed with apt on a fresh Debian 12 root:"
grep -E '^(tunnel|PondrelFeedbackHelper|VelloroTouch.node):' "$work/mmdebstrap.log"
echo "package test passed in $(($(date +%s) - started)) s"
