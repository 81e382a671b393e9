#!/usr/bin/env bash
# Makes (once per machine) and enters the Debian 13 build root.
#   tools/root.sh ensure        make the root if missing, print its path
#   tools/root.sh run CMD...    run CMD inside it, checkout at the same path
#   tools/root.sh mirror        print the Debian mirror the root is made from
# KESTORAL_APT_MIRROR names the mirror; without it, the first Debian archive of
# the apt configuration in KESTORAL_APT_ETC (default /etc/apt) is used.
# KESTORAL_ROOT_CACHE (default /var/cache/kestoral) holds the root.
set -euo pipefail
shopt -s nullglob

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/.." && pwd)
list="$here/root-packages.txt"
packages=$(grep -v '^\s*#' "$list" | grep -v '^\s*$' | sort | paste -sd, -)
hash=$(printf '%s\n' "$packages" | sha256sum | cut -c1-16)
cache=$(realpath -m -- "${KESTORAL_ROOT_CACHE:-/var/cache/kestoral}")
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

# Shared by the parsers of both source formats. A keyring may be named by path or
# given inline; only a path to Debian's archive keyring, or none, will do.
awk_common='
  BEGIN { components = "^(main|contrib|non-free|non-free-firmware)$" }
  function any(text, re,   n, i, words) {
    n = split(text, words, /[ \t]+/)
    for (i = 1; i <= n; i++) if (words[i] ~ re) return 1
    return 0
  }
  function debian_key(signed,   n, i, words) {
    if (signed ~ /^[ \t]*$/) return 1
    n = split(signed, words, /[ \t,]+/)
    for (i = 1; i <= n; i++) if (words[i] ~ /(^|\/)debian-archive-keyring\.(gpg|pgp)$/) return 1
    return 0
  }
'

# The URIs of enabled binary ("deb") sources that serve a Debian suite, in the
# order apt reads them: sources.list, then sources.list.d/ by name. The root is made
# with Debian's archive keyring, so a source pinned to another key (a vendor's that
# borrows a Debian suite name) cannot serve it; nor can one without a Debian component.
debian_uris() {
  local suites f
  suites=$(debian_suites)
  for f in "$apt_etc/sources.list" "$apt_etc"/sources.list.d/*.list "$apt_etc"/sources.list.d/*.sources; do
    printf '%s\n' "$f"
  done | LC_ALL=C sort -u | while IFS= read -r f; do
    [ -r "$f" ] || continue
    case $f in
      *.sources) awk -v suites="$suites" "$awk_common"'
        function flush(   n, i, words) {
          if (!any(tolower(value["enabled"]), "^(no|false|off)$") && any(value["types"], "^deb$") &&
              any(value["suites"], suites) && any(value["components"], components) && debian_key(value["signed-by"])) {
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
      *) awk -v suites="$suites" "$awk_common"'
        { sub(/#.*/, "") }
        $1 != "deb" { next }
        {
          i = 2
          options = ""
          if ($i ~ /^\[/) {
            while (i <= NF) { options = options " " $i; if ($(i++) ~ /\]$/) break }
            gsub(/[][]/, " ", options)
          }
          signed = ""
          n = split(options, words, /[ \t]+/)
          for (j = 1; j <= n; j++) if (tolower(words[j]) ~ /^signed-by=/) signed = substr(words[j], 11)
          rest = ""
          for (j = i + 2; j <= NF; j++) rest = rest " " $j
          if ($(i + 1) ~ suites && any(rest, components) && debian_key(signed)) print $i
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

# Another apt (unattended upgrades, a second make) may hold one of its locks for a
# while. apt waits for some of them itself and not for others, and without a word, so
# it is told not to wait and a refused lock is tried again, within one bound for all.
apt_wait_limit=600
apt_wait_deadline=""
apt_get() {
  local status err
  while :; do
    status=0
    err=$(LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=0 "$@" 2>&1 >&3) || status=$?
    if [ $status -ne 0 ] && [[ $err == *"Could not get lock"* ]]; then
      if [ -z "$apt_wait_deadline" ]; then
        apt_wait_deadline=$((SECONDS + apt_wait_limit))
        echo "waiting up to $((apt_wait_limit / 60)) minutes for another apt to release its lock:" \
          "$(grep -m1 -o 'Could not get lock.*' <<<"$err")" >&2
      fi
      if [ $SECONDS -lt "$apt_wait_deadline" ]; then
        sleep 5
        continue
      fi
      echo "another apt still holds its lock after $((apt_wait_limit / 60)) minutes; run again when it is done" >&2
    fi
    [ -z "$err" ] || printf '%s\n' "$err" >&2
    return $status
  done
} 3>&1

# The processes of a root being made in $1, wherever they were started from: they
# carry its marker, or live chrooted in it.
build_processes() {
  local dir=$1
  {
    grep -lzxF "KESTORAL_ROOT_BUILD=$dir" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 || true
    find /proc -mindepth 2 -maxdepth 2 -name root -printf '%h %l\n' 2>/dev/null |
      awk -v dir="$dir" '$1 ~ /^\/proc\/[0-9]+$/ && ($2 == dir || index($2, dir "/") == 1) { print substr($1, 7) }' ||
      true
  } | sort -un
}

# TERM, then KILL for whatever is left after 5 s.
stop_build() {
  local dir=$1 pids tries=0
  pids=$(build_processes "$dir")
  [ -n "$pids" ] || return 0
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null || true
  while [ -n "$pids" ] && [ $tries -lt 50 ]; do
    sleep 0.1
    tries=$((tries + 1))
    pids=$(build_processes "$dir")
  done
  while [ -n "$pids" ] && [ $tries -lt 100 ]; do
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
    sleep 0.1
    tries=$((tries + 1))
    pids=$(build_processes "$dir")
  done
}

# Removes a half-made root: its processes first, then whatever they left mounted in it.
discard() {
  local dir=$1 mountpoint
  [ -d "$dir" ] || return 0
  stop_build "$dir"
  awk -v dir="$dir/" 'index($2, dir) == 1 { print $2 }' /proc/mounts | sort -r |
    while IFS= read -r mountpoint; do umount -l "$mountpoint" || true; done
  rm -rf --one-file-system "$dir"
}

tmp=""
child=""
# Runs to its end once started: a second Ctrl-C, or make's TERM after the group's
# INT, would otherwise cut it short and leave the half-made root behind.
cleanup() {
  trap '' HUP INT TERM
  set +e
  if [ -n "$child" ]; then
    # debootstrap's session: its own processes that are neither marked nor chrooted.
    kill -TERM -- "-$child" 2>/dev/null
  fi
  if [ -n "$tmp" ]; then
    discard "$tmp"
    echo "removed the unfinished build root $tmp" >&2
    tmp=""
  fi
  if [ -n "$child" ]; then
    kill -KILL -- "-$child" 2>/dev/null
    wait "$child" 2>/dev/null
    child=""
  fi
}
interrupted() {
  trap '' HUP INT TERM
  exit "$1"
}

ensure_root() {
  [ -x "$root/usr/bin/python3" ] && return 0
  [ "$(id -u)" = 0 ] || { echo "making the build root needs root (or KESTORAL_NATIVE=1 on a host with every tool, see README)" >&2; exit 1; }
  local mirror stale
  mirror=$(host_mirror)
  mkdir -p "$cache"
  exec 9>"$cache/.lock"
  if ! flock -n 9; then
    echo "waiting for another run that is making the build root in $cache" >&2
    flock 9
  fi
  if [ -x "$root/usr/bin/python3" ]; then
    exec 9>&-
    return 0
  fi
  # With the lock held no other run is making a root: any tmp-* was cut short (e.g. by SIGKILL).
  for stale in "$cache"/tmp-*/; do
    discard "${stale%/}"
    echo "removed ${stale%/}, left by an interrupted run" >&2
  done
  if ! command -v debootstrap >/dev/null; then
    # A broken third-party source fails the update without keeping debootstrap from Debian's.
    apt_get update -qq || echo "apt-get update failed (above); installing debootstrap all the same" >&2
    apt_get install -y -qq debootstrap >/dev/null ||
      { echo "could not install debootstrap, which makes the build root; install it and run again" >&2; exit 1; }
  fi
  trap cleanup EXIT
  trap 'interrupted 129' HUP
  trap 'interrupted 130' INT
  trap 'interrupted 143' TERM
  tmp=$(mktemp -d "$cache/tmp-XXXXXX")
  echo "making build root $root from $mirror (once per machine)" >&2
  # In the background, so that a signal reaches the trap at once rather than after
  # debootstrap; without the lock, so that a killed run's leftover does not hold it.
  KESTORAL_ROOT_BUILD=$tmp setsid -w debootstrap --variant=minbase --include="$packages" \
    --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
    trixie "$tmp" "$mirror" >"$cache/debootstrap.log" 2>&1 9>&- &
  child=$!
  if ! wait "$child"; then
    child=""
    tail -n 30 "$cache/debootstrap.log" >&2
    echo "debootstrap failed making the build root from the mirror $mirror;" \
      "KESTORAL_APT_MIRROR=http://…/debian makes it from another" >&2
    exit 1
  fi
  child=""
  rm -rf "$tmp/var/cache/apt/archives"/*.deb
  # A root folder that is not ready (checked above, under the lock) is replaced, not nested into.
  discard "$root"
  mv -T "$tmp" "$root"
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
