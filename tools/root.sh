#!/usr/bin/env bash
# Makes (once per machine) and enters the Debian 13 build root.
#   tools/root.sh ensure        make the root if missing, print its path
#   tools/root.sh run CMD...    run CMD inside it, checkout at the same path
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/.." && pwd)
list="$here/root-packages.txt"
packages=$(grep -v '^\s*#' "$list" | grep -v '^\s*$' | sort | paste -sd, -)
hash=$(printf '%s\n' "$packages" | sha256sum | cut -c1-16)
cache=${KESTORAL_ROOT_CACHE:-/var/cache/kestoral}
root="$cache/root-$hash"

host_mirror() {
  local uri=""
  shopt -s nullglob
  for f in /etc/apt/sources.list.d/*.sources; do
    # The first stanza that is not a security archive.
    uri=$(awk 'BEGIN{RS=""} /URIs:/ && !/security/ {for(i=1;i<=NF;i++) if($i=="URIs:"){print $(i+1); exit}}' "$f")
    [ -n "$uri" ] && break
  done
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1=="deb" && $0 !~ /security/ {for(i=2;i<=NF;i++) if($i ~ /^[a-z]+:\/\//){print $i; exit}}' /etc/apt/sources.list)
  fi
  [ -n "$uri" ] || { echo "no apt mirror found in the host's apt configuration" >&2; exit 1; }
  printf '%s\n' "$uri"
}

ensure_root() {
  [ -x "$root/usr/bin/python3" ] && return 0
  [ "$(id -u)" = 0 ] || { echo "making the build root needs root (or a native Python >= 3.13 with NumPy 2)" >&2; exit 1; }
  mkdir -p "$cache"
  exec 9>"$cache/.lock"
  flock 9
  [ -x "$root/usr/bin/python3" ] && return 0
  if ! command -v debootstrap >/dev/null; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
  fi
  local tmp
  tmp=$(mktemp -d "$cache/tmp-XXXXXX")
  echo "making build root $root (once per machine)" >&2
  if ! debootstrap --variant=minbase --include="$packages" \
       --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
       trixie "$tmp" "$(host_mirror)" >"$cache/debootstrap.log" 2>&1; then
    tail -n 30 "$cache/debootstrap.log" >&2
    rm -rf "$tmp"
    exit 1
  fi
  rm -rf "$tmp/var/cache/apt/archives"/*.deb
  mv "$tmp" "$root"
}

case "${1:-}" in
  ensure)
    ensure_root
    echo "$root"
    ;;
  run)
    shift
    ensure_root
    cwd=$(pwd)
    exec unshare -m -- /bin/sh -c '
      set -e
      root=$1; top=$2; cwd=$3; shift 3
      mount --make-rprivate /
      mount -t proc proc "$root/proc"
      mount --bind /dev "$root/dev"
      mkdir -p "$root/dev/shm" && mount -t tmpfs tmpfs "$root/dev/shm"
      mount -t tmpfs tmpfs "$root/tmp"
      # After /tmp, so that a checkout below /tmp stays visible.
      mkdir -p "$root$top"
      mount --bind "$top" "$root$top"
      exec chroot "$root" /usr/bin/env -u PYTHONPATH -u PYTHONHOME \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        KESTORAL_IN_ROOT=1 HOME=/tmp \
        /bin/sh -c "cd \"\$0\" && exec \"\$@\"" "$cwd" "$@"
    ' sh "$root" "$top" "$cwd" "$@"
    ;;
  *)
    echo "usage: $0 ensure | run CMD..." >&2
    exit 2
    ;;
esac
