#!/usr/bin/env bash
# Runs install_linux.sh and uninstall_linux.sh for real, as root, inside a private mount namespace:
# empty tmpfs folders lie over /opt, /usr/local/bin and /usr/share/applications, and a test user
# is added to a private copy of /etc/passwd, so the machine itself is never touched.
#
# Usage: scripts_test.sh INSTALL_SCRIPT UNINSTALL_SCRIPT [WINDOWS_TEST]
#   WINDOWS_TEST: the program that drives the installer and uninstaller windows over the same
#   scripts (offscreen), run last.
# Exit status 77 (skipped) where root or a private mount namespace is not available.
set -euo pipefail

install_script=$(realpath -- "$1")
uninstall_script=$(realpath -- "$2")
windows_test=${3:-}
if [ -n "$windows_test" ] && [ "$windows_test" != --inside ]; then
  windows_test=$(realpath -- "$windows_test")
fi

if [ "${4:-}" != --inside ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIPPED: the script tests need root to run the scripts for real" >&2
    exit 77
  fi
  if ! unshare --mount true 2>/dev/null; then
    echo "SKIPPED: 'unshare --mount' is not permitted here; the scripts were not run" >&2
    exit 77
  fi
  exec unshare --mount --propagation private bash "$0" "$install_script" "$uninstall_script" \
    "$windows_test" --inside
fi

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
chmod 0755 "$work"

for folder in /opt /usr/local/bin /usr/share/applications; do
  mount -t tmpfs tmpfs "$folder"
done
readonly test_uid=4242
readonly test_home="$work/home/kortest"
cp /etc/passwd "$work/passwd"
printf 'kortest:x:%s:%s:Korimbel test:%s:/bin/sh\n' "$test_uid" "$test_uid" "$test_home" \
  >>"$work/passwd"
mount --bind "$work/passwd" /etc/passwd
mkdir -p "$test_home"
chown -R "$test_uid:$test_uid" "$work/home"

failures=0
pass() { printf 'ok - %s\n' "$1"; }
fail() {
  printf 'FAIL - %s\n' "$1"
  failures=$((failures + 1))
}
# expect_equal WHAT ACTUAL EXPECTED
expect_equal() {
  if [ "$2" = "$3" ]; then
    pass "$1"
  else
    fail "$1"
    printf '  expected:\n%s\n  actual:\n%s\n' "$3" "$2"
  fi
}
tree_of() { (cd "$1" && find . -mindepth 1 | LC_ALL=C sort); }
# run_script SCRIPT [PREFIX...]: runs SCRIPT with script_args under PREFIX; sets status, out and
# err.
run_script() {
  local script=$1
  shift
  status=0
  # The outer redirection takes the shell's own note on a killed run.
  { "$@" bash "$script" "${script_args[@]}" >"$work/out" 2>"$work/err" || status=$?; } 2>/dev/null
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}
install() {
  script_args=("$@")
  run_script "$install_script"
}
uninstall() {
  script_args=()
  run_script "$uninstall_script" env "$@"
}

# The application as a single executable with its web folder beside it, and as a folder bundle.
mkdir -p "$work/single/web" "$work/bundle/web" "$work/bundle/lib" "$work/no-icon" "$work/empty"
printf 'one\n' >"$work/single/Korimbel"
printf 'logo one\n' >"$work/single/web/logo.png"
printf 'old style\n' >"$work/single/web/old.css"
printf 'installer itself\n' >"$work/single/installer"
printf 'two\n' >"$work/bundle/Korimbel"
printf 'logo two\n' >"$work/bundle/web/logo.png"
printf 'library\n' >"$work/bundle/lib/core.so"
chmod 4755 "$work/bundle/lib/core.so"
printf 'no icon\n' >"$work/no-icon/Korimbel"
chmod 0700 "$work/single/Korimbel" "$work/bundle/Korimbel"
# A file elsewhere that only its owner may read, and applications that link to it.
printf 'secret\n' >"$work/secret"
chmod 0600 "$work/secret"
mkdir -p "$work/linked-bundle/web" "$work/linked-single/web" "$work/linked-web"
ln -s "$work/secret" "$work/linked-bundle/Korimbel"
printf 'logo\n' >"$work/linked-bundle/web/logo.png"
ln -s "$work/secret" "$work/linked-single/Korimbel"
printf 'logo\n' >"$work/linked-single/web/logo.png"
printf 'three\n' >"$work/linked-web/Korimbel"
ln -s "$work/single/web" "$work/linked-web/web"
ln -s "$work/single/Korimbel" "$work/program-link"
# A link inside a bundle is copied as a link and never followed by the mode changes.
ln -s core.so "$work/bundle/lib/inside.so"
ln -s "$work/bundle" "$work/bundle-link"
# Bundles with what is never installed: special files and links leading out.
special_bundle() {
  rm -rf "${work:?}/$1"
  mkdir -p "$work/$1/web"
  printf 'four\n' >"$work/$1/Korimbel"
  printf 'logo\n' >"$work/$1/web/logo.png"
}
special_bundle fifo && mkfifo "$work/fifo/web/pipe"
special_bundle device && mknod -m 0600 "$work/device/web/disk" b 7 0 &&
  chown 65534:65534 "$work/device/web/disk"
special_bundle chardev && mknod -m 0666 "$work/chardev/null" c 1 3
special_bundle outside && ln -s "$work/secret" "$work/outside/web/secret"
special_bundle climbing && ln -s ../../secret "$work/climbing/web/secret"
special_bundle chained && ln -s .. "$work/chained/web/up" && ln -s web/up/.. "$work/chained/out"
# Applications another user could have put in place or could replace.
special_bundle foreign && chown -R 65534:65534 "$work/foreign"
special_cases=()
if command -v python3 >/dev/null; then
  special_bundle socket
  python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' \
    "$work/socket/web/socket"
  special_cases+=("a socket in the bundle|$work/socket|'$work/socket/web/socket' is a socket")
else
  echo "# no python3 here: the socket case is not run"
fi
special_bundle inner-foreign && chown 65534:65534 "$work/inner-foreign/web/logo.png"
special_bundle inner-open && mkdir -m 0777 "$work/inner-open/cache"
mkdir -p "$work/open" && chmod 0777 "$work/open"
special_bundle open/bundle
mkdir -p "$work/sticky" && chmod 1777 "$work/sticky"
special_bundle sticky/bundle
special_bundle sticky-foreign && mv "$work/sticky-foreign" "$work/sticky/foreign" &&
  chown 65534:65534 "$work/sticky/foreign"

echo "# refusals change nothing"
script_args=("$work/single/Korimbel")
run_script "$install_script" setpriv --reuid=65534 --regid=65534 --clear-groups
if [ "$status" -ne 0 ] && [[ $err == *"must be run as root"* ]]; then
  pass "install refuses without root"
else
  fail "install refuses without root (status $status: $err)"
fi
script_args=()
run_script "$uninstall_script" setpriv --reuid=65534 --regid=65534 --clear-groups
if [ "$status" -ne 0 ] && [[ $err == *"must be run as root"* ]]; then
  pass "uninstall refuses without root"
else
  fail "uninstall refuses without root (status $status: $err)"
fi
# NAME|ARGUMENT|PART OF THE MESSAGE
for case in "no argument||usage" "relative path|single/Korimbel|must be absolute" \
  "missing path|$work/missing/Korimbel|not found" \
  "folder without the executable|$work/empty|holds no executable" \
  "no icon beside the executable|$work/no-icon/Korimbel|icon" \
  "folder whose executable is a link|$work/linked-bundle|'$work/linked-bundle/Korimbel' is a symbolic link" \
  "executable that is a link|$work/linked-single/Korimbel|'$work/linked-single/Korimbel' is a symbolic link" \
  "link to a good executable|$work/program-link|'$work/program-link' is a symbolic link" \
  "web folder that is a link|$work/linked-web/Korimbel|'$work/linked-web/web' is a symbolic link" \
  "link to a good bundle|$work/bundle-link|'$work/bundle-link' is a symbolic link" \
  "a FIFO in the bundle|$work/fifo|'$work/fifo/web/pipe' is a FIFO" \
  "a block device in the bundle|$work/device|'$work/device/web/disk' is a block device file" \
  "a character device in the bundle|$work/chardev|'$work/chardev/null' is a character device file" \
  "a link out of the bundle|$work/outside|'$work/outside/web/secret' is a link to '$work/secret', which lies outside" \
  "a relative link out of the bundle|$work/climbing|'$work/climbing/web/secret' is a link to '../../secret', which lies outside" \
  "links that lead out together|$work/chained|'$work/chained/out' is a link to 'web/up/..', which lies outside" \
  "a bundle owned by another user|$work/foreign|'$work/foreign' belongs to nobody" \
  "an entry in a sticky folder owned by another user|$work/sticky/foreign|'$work/sticky/foreign' belongs to nobody" \
  "a file in the bundle owned by another user|$work/inner-foreign|'$work/inner-foreign/web/logo.png' belongs to nobody" \
  "a folder in the bundle everyone may write to|$work/inner-open|'$work/inner-open/cache' (owner root) can be changed by other users" \
  "a folder everyone may write to above the bundle|$work/open/bundle|'$work/open' (owner root) can be changed by other users" \
  "${special_cases[@]}"; do
  IFS='|' read -r name argument expected <<<"$case"
  if [ -n "$argument" ]; then install "$argument"; else install; fi
  if [ "$status" -ne 0 ] && [[ $err == "Installation error: "*"$expected"* ]] &&
    [ -z "$(find /opt /usr/local/bin -mindepth 1)" ]; then
    pass "install refuses: $name"
  else
    fail "install refuses: $name (status $status: $err)"
  fi
done
expect_equal "the linked file keeps its mode and content" \
  "$(stat -c %a "$work/secret") $(cat "$work/secret")" "600 secret"

echo "# install of a single executable"
install "$work/single/Korimbel"
expect_equal "install succeeds" "$status" 0
expect_equal "installed tree" "$(tree_of /opt)" "./korimbel
./korimbel/.korimbel-install
./korimbel/Korimbel
./korimbel/web
./korimbel/web/logo.png
./korimbel/web/old.css"
expect_equal "executable content" "$(cat /opt/korimbel/Korimbel)" "one"
expect_equal "executable mode" "$(stat -c %a /opt/korimbel/Korimbel /opt/korimbel /opt/korimbel/web/logo.png)" "755
755
644"
expect_equal "terminal command" "$(readlink /usr/local/bin/korimbel)" "/opt/korimbel/Korimbel"

echo "# second install, of a folder bundle, over the first"
install "$work/bundle"
expect_equal "second install succeeds" "$status" 0
expect_equal "replaced tree, nothing left over" "$(tree_of /opt)" "./korimbel
./korimbel/.korimbel-install
./korimbel/Korimbel
./korimbel/lib
./korimbel/lib/core.so
./korimbel/lib/inside.so
./korimbel/web
./korimbel/web/logo.png"
expect_equal "new executable content" "$(cat /opt/korimbel/Korimbel)" "two"
expect_equal "set-user-ID bit stripped" "$(stat -c %a /opt/korimbel/lib/core.so)" 755
expect_equal "link inside the bundle kept as a link" "$(readlink /opt/korimbel/lib/inside.so)" \
  "core.so"
expect_equal "installed files belong to root" "$(find /opt/korimbel ! -user root | wc -l)" 0
expect_equal "terminal command kept" "$(readlink /usr/local/bin/korimbel)" "/opt/korimbel/Korimbel"

echo "# uninstall"
printf '[Desktop Entry]\nType=Application\nName=Korimbel\nExec=/opt/korimbel/Korimbel\n' \
  >/usr/share/applications/Korimbel.desktop
printf '[Desktop Entry]\nType=Application\nName=Other\nExec=other\n' >/usr/share/applications/other.desktop
mkdir -p "$test_home/.local/share/applications"
cp /usr/share/applications/Korimbel.desktop "$test_home/.local/share/applications/"
chown -R "$test_uid:$test_uid" "$test_home/.local"
uninstall SUDO_UID="$test_uid"
expect_equal "uninstall succeeds" "$status" 0
expect_equal "/opt is empty" "$(tree_of /opt)" ""
expect_equal "terminal command gone" "$(ls -A /usr/local/bin)" ""
expect_equal "system entry gone, other entries kept" \
  "$(find /usr/share/applications -name '*.desktop' | LC_ALL=C sort)" \
  "/usr/share/applications/other.desktop"
expect_equal "user entry gone" "$(find "$test_home" -name '*.desktop')" ""
uninstall
expect_equal "uninstall of nothing succeeds" "$status" 0

echo "# what the scripts did not make is left alone"
mkdir /opt/korimbel
printf 'precious\n' >/opt/korimbel/notes.txt
install "$work/single/Korimbel"
expect_equal "install refuses a foreign /opt/korimbel" "$status" 1
uninstall
expect_equal "uninstall reports a foreign /opt/korimbel" "$status" 1
expect_equal "foreign /opt/korimbel kept" "$(cat /opt/korimbel/notes.txt)" "precious"
rm -r /opt/korimbel
printf 'another program\n' >/usr/local/bin/korimbel
install "$work/single/Korimbel"
expect_equal "install refuses a foreign terminal command" "$status" 1
expect_equal "nothing installed beside a foreign command" "$(ls -A /opt)" ""
uninstall
expect_equal "uninstall reports a foreign terminal command" "$status" 1
expect_equal "foreign terminal command kept" "$(cat /usr/local/bin/korimbel)" "another program"
rm /usr/local/bin/korimbel
# A user-level folder that links to a root-owned folder must not let root delete there.
mkdir -p "$work/root-owned"
printf '[Desktop Entry]\nExec=/opt/korimbel/Korimbel\n' >"$work/root-owned/Korimbel.desktop"
rm -r "$test_home/.local/share/applications"
ln -s "$work/root-owned" "$test_home/.local/share/applications"
uninstall PKEXEC_UID="$test_uid"
expect_equal "uninstall reports what the user may not remove" "$status" 1
expect_equal "root-owned file behind a user's link kept" \
  "$(cat "$work/root-owned/Korimbel.desktop")" "[Desktop Entry]
Exec=/opt/korimbel/Korimbel"
rm "$test_home/.local/share/applications"

echo "# menu entries are removed only when they start the installed program"
mkdir -p "$test_home/.local/share/applications"
chown "$test_uid:$test_uid" "$test_home/.local/share/applications"
# EXEC LINE|REMOVED
for case in 'Exec="/opt/korimbel/Korimbel"|yes' 'Exec=/opt/korimbel/Korimbel|yes' \
  'Exec=korimbel %U|yes' 'Exec = /usr/local/bin/korimbel|yes' \
  'Exec=/usr/bin/korimbel|no' "Exec=$test_home/dev/Korimbel|no" \
  'Exec="/opt/korimbel/Korimbel-dev"|no' 'Exec=/opt/korimbel/Korimbel.sh --x|no' '|no'; do
  IFS='|' read -r exec_line removed <<<"$case"
  for entry in /usr/share/applications/Korimbel.desktop \
    "$test_home/.local/share/applications/Korimbel.desktop"; do
    printf '[Desktop Entry]\nType=Application\nName=Korimbel\n%s\n' "$exec_line" >"$entry"
    chown --reference="$(dirname "$entry")" "$entry"
    uninstall PKEXEC_UID="$test_uid"
    if [ "$removed" = yes ] && [ "$status" -eq 0 ] && [ ! -e "$entry" ] &&
      [[ $out == *"Removed $entry"* ]]; then
      pass "removed $entry with '$exec_line'"
    elif [ "$removed" = no ] && [ "$status" -eq 0 ] && [ -f "$entry" ] &&
      [[ $out == *"Left $entry in place"* ]]; then
      pass "kept $entry with '$exec_line'"
    else
      fail "entry $entry with '$exec_line' (status $status, out: $out, err: $err)"
    fi
    rm -f "$entry"
  done
done
mkdir -p "$test_home/.local/share/icons"
printf 'icon\n' >"$test_home/.local/share/icons/Korimbel.png"
chown -R "$test_uid:$test_uid" "$test_home/.local"
uninstall SUDO_UID="$test_uid"
expect_equal "the user's icon is removed" "$status $(ls -A "$test_home/.local/share/icons")" "0 "

echo "# the application is read with the rights of the user who asked"
mkdir -p "$work/rootonly" "$work/user"
chmod 0700 "$work/rootonly"
printf 'secret\n' >"$work/rootonly/secret"
chmod 0600 "$work/rootonly/secret"
chown "$test_uid:$test_uid" "$work/user"
# user_bundle NAME: a bundle of the test user's in work/user/NAME, with a lib folder.
user_bundle() {
  rm -rf "${work:?}/user/$1"
  mkdir -p "$work/user/$1/web" "$work/user/$1/lib"
  printf 'user\n' >"$work/user/$1/Korimbel"
  printf 'logo\n' >"$work/user/$1/web/logo.png"
  printf 'library\n' >"$work/user/$1/lib/core.so"
  chown -R "$test_uid:$test_uid" "$work/user/$1"
}
user_bundle plain
install_as_user() {
  script_args=("$@")
  run_script "$install_script" env SUDO_UID="$test_uid"
}
install_as_user "$work/user/plain"
expect_equal "install of the user's bundle succeeds" "$status $err" "0 "
expect_equal "installed files belong to root" "$(find /opt/korimbel ! -user root | wc -l)" 0
user_bundle hardlinked
ln "$work/rootonly/secret" "$work/user/hardlinked/lib/stolen"
install_as_user "$work/user/hardlinked"
if [ "$status" -ne 0 ] && [[ $err == *"could not read '$work/user/hardlinked' with the rights of kortest"* ]] &&
  [ "$(cat /opt/korimbel/Korimbel)" = user ] && ! grep -rq secret /opt; then
  pass "a file the user may not read is not installed"
else
  fail "a file the user may not read is not installed (status $status: $err)"
fi
rm -rf "$work/user/hardlinked"

# A copy of the install script that runs the file PAUSE_HOOK at the pause point PAUSE_AT, as if
# another process acted at that moment.
hooked_script="$work/install_hooked.sh"
# shellcheck disable=SC2016 # the text is code for the hooked script
sed 's/^pause_point() { :; }$/pause_point() { if [ "$1" = "${PAUSE_AT:-}" ]; then . "$PAUSE_HOOK"; fi; }/' \
  "$install_script" >"$hooked_script"
if ! grep -q PAUSE_HOOK "$hooked_script"; then
  fail "the pause points of the install script could not be hooked"
fi
# hooked_install POINT HOOK-TEXT UID PATH: the install script, paused at POINT to run HOOK-TEXT.
hooked_install() {
  printf '%s\n' "$2" >"$work/hook.sh"
  script_args=("$4")
  run_script "$hooked_script" env PAUSE_AT="$1" PAUSE_HOOK="$work/hook.sh" SUDO_UID="$3"
}

echo "# a swap between the checks and the copy installs nothing it should not"
# Each swap is made by the bundle's owner right after the checks have passed, in a bundle of the
# user's and in one of root's. NAME|SWAP|MESSAGE
mkdir -p "$work/rootside"
for reader in "$test_uid" 0; do
  race="$work/user/race"
  if [ "$reader" -eq 0 ]; then race="$work/rootside/race"; fi
  for case in \
    "folder swapped for a link to a root-only folder|rm -r lib && ln -s '$work/rootonly' lib|'$work/user/race/lib' is a link to '$work/rootonly', which lies outside" \
    "file swapped for a link to a root-only file|rm lib/core.so && ln -s '$work/rootonly/secret' lib/core.so|'$work/user/race/lib/core.so' is a link to '$work/rootonly/secret', which lies outside" \
    "program swapped for a link|rm Korimbel && ln -s lib/core.so Korimbel|changed into a symbolic link" \
    "web folder swapped for a link|mv web web2 && ln -s web2 web|changed into a symbolic link" \
    "FIFO added|mkfifo lib/pipe|'$work/user/race/lib/pipe' is a FIFO"; do
    IFS='|' read -r name swap expected <<<"$case"
    expected=${expected//"$work/user/race"/"$race"}
    user_bundle race
    if [ "$reader" -eq 0 ]; then
      rm -rf "$race"
      mv "$work/user/race" "$race"
      chown -R 0:0 "$race"
    fi
    hooked_install checked "cd '$race' && setpriv --reuid=$reader --regid=$reader --clear-groups -- sh -c \"$swap\"" \
      "$reader" "$race"
    if [ "$status" -ne 0 ] && [[ $err == *"$expected"* ]] &&
      [ "$(cat /opt/korimbel/Korimbel)" = user ] && ! grep -rq secret /opt &&
      [ "$(ls -A /opt)" = korimbel ]; then
      pass "$name (user id $reader): refused, earlier install kept"
    else
      fail "$name (user id $reader) (status $status: $err; /opt: $(ls -A /opt))"
    fi
  done
done

echo "# a signal or failure between the final renames keeps the earlier install"
user_bundle next
printf 'next\n' >"$work/user/next/Korimbel"
for point in rename-1 rename-2 renamed; do
  for signal in INT TERM HUP fail; do
    hook="kill -s $signal \$\$"
    if [ "$signal" = fail ]; then hook="false"; fi
    hooked_install "$point" "$hook" "$test_uid" "$work/user/next"
    if [ "$status" -ne 0 ] && [ "$(cat /opt/korimbel/Korimbel)" = user ] &&
      [ "$(ls -A /opt)" = korimbel ] && [ -f /opt/korimbel/.korimbel-install ] &&
      [ "$(readlink /usr/local/bin/korimbel)" = /opt/korimbel/Korimbel ]; then
      pass "$signal at $point: earlier install in place, nothing left over"
    else
      fail "$signal at $point (status $status: $err; /opt: $(ls -A /opt))"
    fi
  done
done

echo "# what a killed run leaves is cleared by the next run and by uninstall"
for point in copied rename-2 renamed; do
  for next in install uninstall; do
    hooked_install "$point" "kill -s KILL \$\$" "$test_uid" "$work/user/next"
    leftovers=$(find /opt -maxdepth 1 -name 'korimbel.*' | wc -l)
    if [ "$leftovers" -eq 0 ]; then
      fail "SIGKILL at $point left nothing to clear up (status $status)"
    fi
    if [ "$next" = install ]; then
      install_as_user "$work/user/plain"
      expect_equal "after SIGKILL at $point, the next install succeeds and clears up" \
        "$status $(ls -A /opt) $(cat /opt/korimbel/Korimbel)" "0 korimbel user"
    else
      uninstall
      expect_equal "after SIGKILL at $point, uninstall succeeds and clears up" \
        "$status $(ls -A /opt)" "0 "
      [[ $out == *"Removed the leftover /opt/korimbel."* ]] ||
        fail "uninstall names the leftovers it removed ($out)"
      install_as_user "$work/user/plain"
    fi
  done
done
hooked_install rename-2 "kill -s KILL \$\$" "$test_uid" "$work/user/next"
expect_equal "SIGKILL between the renames leaves no /opt/korimbel" "$(find /opt -maxdepth 1 -name korimbel)" ""
install_as_user "$work/missing/Korimbel"
expect_equal "a refused rerun still puts the earlier install back" \
  "$(cat /opt/korimbel/Korimbel) $(ls -A /opt)" "user korimbel"

if [ -n "$windows_test" ]; then
  echo "# the windows over the same scripts"
  uninstall
  rm -rf "$test_home/.local"
  mkdir -p "$test_home/.local/share/applications" "$work/windows"
  chown -R "$test_uid:$test_uid" "$test_home/.local"
  # The windows find both scripts in one folder, as when they are shipped.
  mkdir -p "$work/scripts"
  cp "$install_script" "$uninstall_script" "$work/scripts/"
  find /opt /usr/local/bin /usr/share/applications -mindepth 1 -delete
  if env QT_QPA_PLATFORM=offscreen KORIMBEL_SETUP_SCRIPTS="$work/scripts" \
    KORIMBEL_SETUP_WORK="$work/windows" KORIMBEL_SETUP_USER_ID="$test_uid" \
    KORIMBEL_SETUP_USER_HOME="$test_home" "$windows_test" >"$work/windows.log" 2>&1; then
    pass "the windows over the real scripts"
  else
    fail "the windows over the real scripts"
    cat "$work/windows.log"
  fi
fi

if [ "$failures" -ne 0 ]; then
  printf '%s check(s) failed\n' "$failures"
  exit 1
fi
echo "all script checks passed"
