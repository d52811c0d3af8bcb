#!/usr/bin/env bash
# The programs as `cmake --install` lays them out, checked from a build tree:
#   usage: check_installed_programs.sh BUILD_DIR PROJECT_VERSION SOURCE_DIR
# Installs the components client, tools and server under a temporary DESTDIR
# with the prefix /usr and checks that bin/ holds the three programs and
# share/man/man1 their pages; that each page renders with `man -l` without a
# warning and names every --option its program's --help lists; that each
# program's --version starts with its name and the project's version; that a
# plain `cmake --install` stays out of /etc and /lib/systemd; and, where
# systemd-analyze exists, that it accepts the packaged unit without a word.
set -euo pipefail
build=$1 version=$2 source=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

for component in client tools server; do
  DESTDIR=$work/root cmake --install "$build" --component "$component" \
    --prefix /usr >/dev/null
done
root=$work/root/usr
for program in client chat-server stream-dump; do
  [ -x "$root/bin/$program" ] || fail "bin/$program not installed"
  page=$root/share/man/man1/$program.1
  [ -f "$page" ] || fail "share/man/man1/$program.1 not installed"

  # Without hyphenation or justification an option is never split over two
  # lines; LC_ALL=C renders \- as a plain hyphen.
  LC_ALL=C MANWIDTH=200 man --nh --nj --warnings -l "$page" \
    >"$work/$program.txt" 2>"$work/$program.warnings"
  [ ! -s "$work/$program.warnings" ] ||
    fail "man -l $program.1 warns: $(cat "$work/$program.warnings")"
  grep -q "^NAME" "$work/$program.txt" || fail "$program.1 renders no NAME"

  "$root/bin/$program" --help >"$work/$program.help" ||
    fail "$program --help exits $?"
  for option in $(grep -o -- '--[a-z][a-z-]*' "$work/$program.help" | sort -u); do
    grep -q -- "$option" "$work/$program.txt" ||
      fail "$program.1 does not name $option, which $program --help lists"
  done

  got=$("$root/bin/$program" --version) || fail "$program --version exits $?"
  case $got in
    "$program $version" | "$program $version (commit "*")") ;;
    *) fail "$program --version printed '$got', want '$program $version...'" ;;
  esac
done

# The unit and /etc/default/chat-server are for the package alone.
DESTDIR=$work/plain cmake --install "$build" --prefix /usr/local >/dev/null
for path in etc lib/systemd usr/local/lib/systemd; do
  [ ! -e "$work/plain/$path" ] || fail "a plain install wrote $path"
done

if command -v systemd-analyze >/dev/null; then
  # verify wants the unit's program to exist; everything else is as shipped.
  sed "s|^ExecStart=/usr/bin/chat-server|ExecStart=$root/bin/chat-server|" \
    "$source/packaging/chat-server.service" >"$work/chat-server.service"
  # It warns about keys it ignores but still exits 0, so any word fails.
  (cd "$work" && systemd-analyze verify --man=no chat-server.service) \
    >"$work/verify.out" 2>&1 || fail "systemd-analyze verify: $(cat "$work/verify.out")"
  [ ! -s "$work/verify.out" ] || fail "systemd-analyze verify: $(cat "$work/verify.out")"
else
  echo "systemd-analyze not found: the unit is not verified"
fi
echo "ok: programs, manual pages and versions as installed"
