# Shared by scripts/stack.sh and the benchmarks: a real MySQL server for the
# test stack. Sourced, not run; the caller sets log().
#
# Debian carries MySQL only in unstable, so the server and its client are
# installed into a minimal sid root made by debootstrap, cached under
# $EGRESS_MYSQL_CACHE (default ~/.cache/egress-mysql) and keyed by the
# package's version; a new version in sid makes a new root. The root's
# binaries run on this system through the root's own dynamic loader and
# libraries, so nothing of it is installed here.
#
# egress accepts only servers whose version begins with 8, and sid's MySQL is
# a later one (9.7 when this was written). The root therefore holds a copy of
# mysqld, mysqld-8, whose version literal reads 8.4 instead: version() then
# says 8.4.x while the code that runs is the later MySQL's.

mysql_cache=${EGRESS_MYSQL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/egress-mysql}
mysql_mirror=${EGRESS_MYSQL_MIRROR:-http://deb.debian.org/debian}

# The version of mysql-server-core in sid, or "" when the mirror can't be read.
mysql_sid_version() {
  curl -sfL --max-time 120 "$mysql_mirror/dists/sid/main/binary-amd64/Packages.xz" | xz -dc |
    awk '/^Package: mysql-server-core$/ {p = 1} p && /^Version:/ {print $2; exit} /^$/ {p = 0}'
}

# Patches the version literal of $1 in place: the server's version text is
# the tail of the literal "MySQL X.Y.Z"; X.Y becomes 8.4 and the text keeps
# its length (a shorter one is padded with NULs, which end it).
mysql_patch_version() {
  local bin=$1 upstream=$2
  MYSQL_UPSTREAM=$upstream perl -0777 -pi -e '
    my $v = $ENV{MYSQL_UPSTREAM};
    my ($patch) = $v =~ /^\d+\.\d+\.(\d+)$/ or die "odd version $v\n";
    my $new = "8.4.$patch";
    die "version $v is shorter than $new\n" if length($new) > length($v);
    $new .= "\0" x (length($v) - length($new));
    s/MySQL \Q$v\E\0/MySQL $new\0/ or die "no literal \"MySQL $v\" in mysqld\n";
  ' "$bin"
}

# Prints the path of a root holding usr/sbin/mysqld-8, making it first when
# it is not cached. Fails with a message when it can't be had.
mysql_root() {
  local version
  version=$(mysql_sid_version || true)
  if [[ -z $version ]]; then
    # No mirror: any root made earlier serves.
    local newest
    newest=$(ls -1d "$mysql_cache"/*/root 2>/dev/null | sort -V | tail -1 || true)
    if [[ -n $newest && -x $newest/usr/sbin/mysqld-8 ]]; then echo "$newest"; return 0; fi
    log "cannot read sid's package list from $mysql_mirror, and no MySQL root is cached"
    return 1
  fi
  local dir=$mysql_cache/$version
  if [[ -x $dir/root/usr/sbin/mysqld-8 ]]; then echo "$dir/root"; return 0; fi
  command -v debootstrap >/dev/null || { log "debootstrap is missing (scripts/deps.sh)"; return 1; }
  log "installing MySQL $version from sid into $dir (once; about a minute)"
  rm -rf "$dir.tmp"; mkdir -p "$dir.tmp"
  if ! debootstrap --variant=minbase --include=mysql-server-core,mysql-client-core \
      sid "$dir.tmp/root" "$mysql_mirror" >"$dir.tmp/debootstrap.log" 2>&1; then
    log "debootstrap failed; see $dir.tmp/debootstrap.log"; return 1
  fi
  local upstream=${version#*:}
  upstream=${upstream%%-*}
  cp "$dir.tmp/root/usr/sbin/mysqld" "$dir.tmp/root/usr/sbin/mysqld-8"
  if [[ $upstream != 8.* ]]; then
    if ! mysql_patch_version "$dir.tmp/root/usr/sbin/mysqld-8" "$upstream" 2>"$dir.tmp/patch.log"; then
      log "cannot make MySQL $version report version 8: $(cat "$dir.tmp/patch.log")"
      return 1
    fi
  fi
  rm -rf "$dir"; mv "$dir.tmp" "$dir"
  echo "$dir/root"
}

# Runs a program of the root ($1, a path inside it) with the root's loader
# and libraries.
mysql_exec() {
  local r=$1 prog=$2; shift 2
  exec "$r/lib64/ld-linux-x86-64.so.2" --library-path "$r/usr/lib/x86_64-linux-gnu" \
    "$r$prog" "$@"
}
