# Sourced by the set-up scripts: apt access that never removes, downgrades or replaces a
# package the machine already has, and the previous Debian release (which still has Python 2.7)
# derived from the machine's own apt configuration.

need_root() { [ "$(id -u)" = 0 ] || { echo "$0: run as root to install $*" >&2; exit 1; }; }

# Packages of the list that are not installed, one per line.
apt_missing() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

# The archive address and keyring of the machine's main Debian entry, deb822 or one-line style.
apt_main_source() {
  local f uri="" key=""
  for f in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    uri=$(awk '/^URIs:/ && !u {u=$2} /^Suites:/ && /bookworm( |$)/ {s=1} END {if (s) print u}' "$f")
    if [ -n "$uri" ]; then
      key=$(awk '/^Signed-By:/ {print $2; exit}' "$f")
      break
    fi
  done
  if [ -z "$uri" ]; then
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      uri=$(awk '$1 == "deb" && / bookworm / {for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' "$f")
      [ -n "$uri" ] && break
    done
  fi
  [ -n "$uri" ] || { echo "$0: no Debian 12 (bookworm) entry found in the apt configuration" >&2; exit 1; }
  APT_URI=$uri
  APT_KEY=${key:-/usr/share/keyrings/debian-archive-keyring.gpg}
}

# The previous release as an extra source, pinned low so that it never replaces anything; with
# TYPES="deb deb-src" the source packages too. Returns 0 when the file was (re)written.
apt_add_previous_release() {
  local types=${1:-deb} src=/etc/apt/sources.list.d/bullseye-python2.sources have t missing=""
  if [ -f "$src" ]; then
    # An entry with more types than asked for is kept as it is.
    have=" $(awk '/^Types:/ {$1 = ""; print}' "$src") "
    for t in $types; do [[ $have == *" $t "* ]] || missing=1; done
    [ -n "$missing" ] || return 1
    types=$(echo $have $types | tr ' ' '\n' | awk 'NF && !seen[$0]++' | tr '\n' ' ' | sed 's/ $//')
  fi
  need_root "the previous release's apt entry"
  apt_main_source
  printf 'Types: %s\nURIs: %s\nSuites: bullseye\nComponents: main\nSigned-By: %s\n' \
    "$types" "$APT_URI" "$APT_KEY" >"$src"
  printf 'Package: *\nPin: release n=bullseye\nPin-Priority: 100\n' \
    >/etc/apt/preferences.d/bullseye-python2
  return 0
}

# Installs the packages only if apt's dry run shows that nothing installed would be removed,
# downgraded or replaced by another version; otherwise stops and names them.
apt_install_safely() {
  [ $# -gt 0 ] || return 0
  need_root "$*"
  local plan changed
  plan=$(LC_ALL=C apt-get -s install -y --no-install-recommends "$@" 2>&1) || {
    echo "$0: apt cannot install $*:" >&2; echo "$plan" >&2; exit 1; }
  # "Remv x" removes; "Inst x [old] (new ...)" replaces an installed version.
  changed=$(echo "$plan" | awk '/^Remv / {print "  remove  " $2} /^Inst [^ ]+ \[/ {print "  replace " $2 " " $3}')
  if [ -n "$changed" ]; then
    echo "$0: installing $* would change packages this machine already has:" >&2
    echo "$changed" >&2
    echo "$0: nothing was installed; install these yourself if that is what you want." >&2
    exit 1
  fi
  # Another set-up may hold apt's lock (two builds at once): wait for it rather than fail.
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "$@" >/dev/null
}

# apt-get update, waiting for the package lists' lock while another set-up holds it.
apt_update_waiting() {
  local i err
  for i in $(seq 60); do
    err=$(apt-get update -qq 2>&1 >/dev/null) && return 0
    case $err in *lock*) sleep 10 ;; *) echo "$err" >&2; return 1 ;; esac
  done
  apt-get update -qq
}
