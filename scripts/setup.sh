#!/usr/bin/env bash
# Installs everything the build and the tests need, then fetches and verifies
# the lwIP source. Safe to run again: it only does what is still missing.
#
#   scripts/setup.sh            packages + lwIP source
#   scripts/setup.sh --check    report what is missing, change nothing
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
deps="$top/build/deps"
lwip_version=2.1.3
lwip_orig="lwip_${lwip_version}+dfsg1.orig.tar.xz"
lwip_sha256=0a8276d09fc4e97bbba2f953d74af2388fc2195ea156be9d7589e297a68fde24
lwip_dir="$deps/lwip-$lwip_version"

# Host (amd64) tools and the i386 libraries the ILP32 simulator links against.
packages=(
  build-essential g++-multilib cmake ninja-build pkg-config
  googletest libmbedtls-dev:i386 libmbedtls-dev
  clang libclang-rt-14-dev
  llvm  # llvm-profdata and llvm-cov: scripts/fuzz.sh measures the fuzz targets' reach in our source
  dpkg-dev xz-utils ca-certificates
  openssl iproute2 tmux iputils-ping xxd
  tshark  # reads link captures with tools/wireshark/velkor.lua (non-interactive: no setuid dumpcap)
  socat  # a terminal on the board-control socket, as the README shows
  iperf3  # TCP throughput through the data path (netdev end-to-end test, bench/netdev_bench.sh)
  qemu-user
)

sudo_cmd() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing_packages() {
  local p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

ensure_i386() {
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "setup: adding the i386 architecture"
    sudo_cmd dpkg --add-architecture i386
    apt_updated=0
  fi
}

ensure_packages() {
  local missing
  missing=$(missing_packages)
  [ -z "$missing" ] && return 0
  echo "setup: installing:" $missing
  if [ "${apt_updated:-0}" -eq 0 ]; then sudo_cmd apt-get update -qq; fi
  # shellcheck disable=SC2086
  sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
}

# The deb-src lines for Debian's main archive, derived from the "deb"
# entries this machine's apt is configured with (whatever mirror it uses):
# the main component of each Debian release other than the security archive.
debian_source_lines() {
  apt-get indextargets --format '$(TARGET_OF) $(REPO_URI) $(RELEASE) $(COMPONENT) $(LABEL)' 2>/dev/null |
    awk '$1 == "deb" && $4 == "main" && $3 !~ /-security$/ && ($5 == "Debian" || $5 == "$(LABEL)") {
           print "deb-src " $2 " " $3 " main" }' | sort -u
}

# lwIP comes from Debian's source package, fetched through a private apt
# configuration so the machine's own sources list is left alone.
fetch_lwip() {
  [ -f "$lwip_dir/src/include/lwip/opt.h" ] && return 0
  local apt="$deps/apt" dl="$deps/download"
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$dl"
  if [ ! -f "$dl/$lwip_orig" ]; then
    debian_source_lines > "$apt/sources.list"
    if [ ! -s "$apt/sources.list" ]; then
      echo "setup: apt has no Debian 'deb' source with the main component configured; lwIP's source package cannot be fetched" >&2
      exit 1
    fi
    local opts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
                -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache"
                -o "APT::Sandbox::User=root" -qq)
    echo "setup: fetching the lwIP source package"
    apt-get "${opts[@]}" update
    (cd "$dl" && apt-get "${opts[@]}" source --download-only lwip)
  fi
  echo "$lwip_sha256  $dl/$lwip_orig" | sha256sum --check --quiet -
  rm -rf "$lwip_dir.tmp" && mkdir -p "$lwip_dir.tmp"
  tar -xf "$dl/$lwip_orig" -C "$lwip_dir.tmp" --strip-components=1
  rm -rf "$lwip_dir" && mv "$lwip_dir.tmp" "$lwip_dir"
  echo "setup: lwIP $lwip_version unpacked in ${lwip_dir#$top/}"
}

# The simulator is an ILP32 (i386) program. Some kernels (paravirtualised
# guests among them) refuse 32-bit executables; there they run under
# qemu-user, registered with binfmt_misc so that they start like any program.
ensure_i386_exec() {
  local probe="$deps/probe-i386"
  mkdir -p "$deps"
  if [ ! -x "$probe" ]; then
    printf 'int main(void){return 0;}\n' | gcc -m32 -static -x c - -o "$probe"
  fi
  "$probe" 2>/dev/null && return 0
  local misc=/proc/sys/fs/binfmt_misc
  [ -e "$misc/register" ] || sudo_cmd mount -t binfmt_misc binfmt_misc "$misc"
  if [ ! -e "$misc/velkor-i386" ]; then
    echo "setup: this kernel does not run i386 programs; registering qemu-i386 for them"
    printf '%s' ':velkor-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386:F' |
      sudo_cmd tee "$misc/register" >/dev/null
  fi
  "$probe" || { echo "setup: i386 programs still do not run" >&2; exit 1; }
}

if [ "${1:-}" = "--check" ]; then
  missing=$(missing_packages)
  [ -n "$missing" ] && echo "missing packages:" $missing
  [ -f "$lwip_dir/src/include/lwip/opt.h" ] || echo "missing: lwIP source"
  exit 0
fi

ensure_i386
ensure_packages
ensure_i386_exec
fetch_lwip
