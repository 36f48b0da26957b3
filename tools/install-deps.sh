#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when they are missing.
set -eu
usage() {
  printf '%s\n' "usage: ${0##*/}" \
    "Installs the Debian packages the build and the tests need, when they are missing; run as another" \
    "user than root, it prints the apt-get line to run instead. It takes no arguments."
}
case ${1-} in -h | --help) usage; exit 0 ;; esac
if [ $# -gt 0 ]; then
  printf '%s: unknown argument %s\n' "${0##*/}" "$1" >&2
  usage >&2
  exit 2
fi
packages=(cmake make ninja-build pkg-config g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libenet-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}"
