#!/usr/bin/env bash
# Makes (once per machine) and enters the Debian 13 build root.
#   tools/root.sh ensure        make the root if missing, print its path
#   tools/root.sh run CMD...    run CMD inside it, checkout at the same path
#   tools/root.sh mirror        print the Debian mirror the root is made from
# KESTORAL_APT_MIRROR names the mirror; without it, the first Debian archive of
# the apt configuration in KESTORAL_APT_ETC (default /etc/apt) is used.
set -euo pipefail
shopt -s nullglob

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/.." && pwd)
list="$here/root-packages.txt"
packages=$(grep -v '^\s*#' "$list" | grep -v '^\s*$' | sort | paste -sd, -)
hash=$(printf '%s\n' "$packages" | sha256sum | cut -c1-16)
cache=${KESTORAL_ROOT_CACHE:-/var/cache/kestoral}
root="$cache/root-$hash"
apt_etc=${KESTORAL_APT_ETC:-/etc/apt}

# Suites of Debian's own archive: every release name and alias, with their
# -updates and -backports companions, and the host's codename should it be newer.
debian_suites() {
  local names="buzz|rex|bo|hamm|slink|potato|woody|sarge|etch|lenny|squeeze|wheezy|jessie|stretch|buster"
  names+="|bullseye|bookworm|trixie|forky|duke|sid|experimental|stable|testing|unstable|oldstable|oldoldstable"
  local own
  own=$( (. /etc/os-release 2>/dev/null && [ "${ID:-}" = debian ] && printf '%s' "${VERSION_CODENAME:-}") || true)
  [[ $own =~ ^[a-z]+$ ]] && names+="|$own"
  printf '^(%s)(-updates|-backports)?$' "$names"
}

# The URIs of enabled binary ("deb") sources that serve a Debian suite, in the
# order apt reads them: sources.list, then sources.list.d/ by name.
debian_uris() {
  local suites f
  suites=$(debian_suites)
  for f in "$apt_etc/sources.list" "$apt_etc"/sources.list.d/*.list "$apt_etc"/sources.list.d/*.sources; do
    printf '%s\n' "$f"
  done | LC_ALL=C sort -u | while IFS= read -r f; do
    [ -r "$f" ] || continue
    case $f in
      *.sources) awk -v suites="$suites" '
        function any(text, re,   n, i, words) {
          n = split(text, words, /[ \t]+/)
          for (i = 1; i <= n; i++) if (words[i] ~ re) return 1
          return 0
        }
        function flush(   n, i, words) {
          if (!any(tolower(value["enabled"]), "^(no|false|off)$") && any(value["types"], "^deb$") && any(value["suites"], suites)) {
            n = split(value["uris"], words, /[ \t]+/)
            for (i = 1; i <= n; i++) if (words[i] != "") print words[i]
          }
          split("", value)
          key = ""
        }
        /^[ \t]*#/ { next }
        /^[ \t]*$/ { flush(); next }
        /^[ \t]/ { if (key != "") value[key] = value[key] " " $0; next }
        {
          colon = index($0, ":")
          key = colon ? tolower(substr($0, 1, colon - 1)) : ""
          if (key != "") value[key] = substr($0, colon + 1)
        }
        END { flush() }' "$f" ;;
      *) awk -v suites="$suites" '
        { sub(/#.*/, "") }
        $1 != "deb" { next }
        {
          i = 2
          if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
          if ($(i + 1) ~ suites) print $i
        }' "$f" ;;
    esac
  done
}

# A mirror+file: URI names a list of mirrors, one per line, each perhaps
# followed by tab-separated metadata.
first_listed_mirror() {
  local path=${1#mirror+file:}
  path=${path#//}
  [ -r "$path" ] || return 0
  awk '{ sub(/#.*/, "") } $1 ~ /^(https?|file):\/\// { print $1; exit }' "$path"
}

host_mirror() {
  if [ -n "${KESTORAL_APT_MIRROR:-}" ]; then
    printf '%s\n' "$KESTORAL_APT_MIRROR"
    return 0
  fi
  local uri mirror
  while IFS= read -r uri; do
    case $uri in
      http://* | https://* | file://*) mirror=$uri ;;
      mirror+file:*) mirror=$(first_listed_mirror "$uri") ;;
      *) continue ;;
    esac
    [ -n "$mirror" ] || continue
    [[ $uri =~ (^|[/.-])security([/.-]|$) || $mirror =~ (^|[/.-])security([/.-]|$) ]] && continue
    printf '%s\n' "$mirror"
    return 0
  done < <(debian_uris)
  echo "no Debian mirror found in $apt_etc (sources.list, sources.list.d/);" \
    "set KESTORAL_APT_MIRROR to one, e.g. KESTORAL_APT_MIRROR=http://<host>/debian" >&2
  exit 1
}

# Another apt (unattended upgrades, a second make) may hold a lock for a while.
# dpkg's lock is waited for by apt itself; the package lists' and the download
# folder's are not, so a refused lock is tried again.
apt_get() {
  local waited=0 status err
  while :; do
    status=0
    err=$(LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@" 2>&1 >&3) || status=$?
    if [ $status -ne 0 ] && [[ $err == *"Could not get lock"* ]] && [ $waited -lt 600 ]; then
      [ $waited -gt 0 ] || echo "another apt holds its lock; waiting for it" >&2
      sleep 5
      waited=$((waited + 5))
      continue
    fi
    [ -z "$err" ] || printf '%s\n' "$err" >&2
    return $status
  done
} 3>&1

# Removes a half-made root, unmounting first whatever a killed debootstrap left mounted in it.
discard() {
  local dir=$1 mountpoint
  [ -d "$dir" ] || return 0
  awk -v dir="$dir/" 'index($2, dir) == 1 { print $2 }' /proc/mounts | sort -r |
    while IFS= read -r mountpoint; do umount -l "$mountpoint" || true; done
  rm -rf --one-file-system "$dir"
}

tmp=""
child=""
cleanup() {
  if [ -n "$child" ]; then
    # debootstrap runs in a session of its own: stop all of it, dpkg in the root included.
    kill -TERM -- "-$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
    local tries=0
    while kill -0 -- "-$child" 2>/dev/null && [ $tries -lt 50 ]; do sleep 0.1; tries=$((tries + 1)); done
    kill -KILL -- "-$child" 2>/dev/null || true
    child=""
  fi
  if [ -n "$tmp" ]; then
    discard "$tmp"
    echo "removed the unfinished build root $tmp" >&2
    tmp=""
  fi
}

ensure_root() {
  [ -x "$root/usr/bin/python3" ] && return 0
  [ "$(id -u)" = 0 ] || { echo "making the build root needs root (or KESTORAL_NATIVE=1 on a host with every tool, see README)" >&2; exit 1; }
  local mirror stale
  mirror=$(host_mirror)
  mkdir -p "$cache"
  exec 9>"$cache/.lock"
  flock 9
  if [ -x "$root/usr/bin/python3" ]; then
    exec 9>&-
    return 0
  fi
  # With the lock held no other run is making a root: any tmp-* was cut short (e.g. by SIGKILL).
  for stale in "$cache"/tmp-*/; do
    discard "${stale%/}"
  done
  if ! command -v debootstrap >/dev/null; then
    apt_get update -qq
    apt_get install -y -qq debootstrap >/dev/null
  fi
  trap cleanup EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
  tmp=$(mktemp -d "$cache/tmp-XXXXXX")
  echo "making build root $root from $mirror (once per machine)" >&2
  # In the background, so that a signal reaches the trap at once rather than after debootstrap.
  setsid -w debootstrap --variant=minbase --include="$packages" \
    --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
    trixie "$tmp" "$mirror" >"$cache/debootstrap.log" 2>&1 &
  child=$!
  if ! wait "$child"; then
    child=""
    tail -n 30 "$cache/debootstrap.log" >&2
    exit 1
  fi
  child=""
  rm -rf "$tmp/var/cache/apt/archives"/*.deb
  mv "$tmp" "$root"
  tmp=""
  trap - EXIT HUP INT TERM
  exec 9>&-
}

case "${1:-}" in
  mirror)
    host_mirror
    ;;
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
    echo "usage: $0 ensure | run CMD... | mirror" >&2
    exit 2
    ;;
esac
