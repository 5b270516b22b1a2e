#!/usr/bin/env bash
# Runs install_linux.sh and uninstall_linux.sh for real, as root, inside a private mount namespace:
# empty tmpfs folders lie over /opt, /usr/local/bin and /usr/share/applications, and a test user
# is added to a private copy of /etc/passwd, so the machine itself is never touched.
#
# Usage: scripts_test.sh INSTALL_SCRIPT UNINSTALL_SCRIPT
# Exit status 77 (skipped) where root or a private mount namespace is not available.
set -euo pipefail

install_script=$(realpath -- "$1")
uninstall_script=$(realpath -- "$2")

if [ "${3:-}" != --inside ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIPPED: the script tests need root to run the scripts for real" >&2
    exit 77
  fi
  if ! unshare --mount true 2>/dev/null; then
    echo "SKIPPED: 'unshare --mount' is not permitted here; the scripts were not run" >&2
    exit 77
  fi
  exec unshare --mount --propagation private bash "$0" "$install_script" "$uninstall_script" --inside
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
# run_script SCRIPT [PREFIX...]: runs SCRIPT with script_args under PREFIX; sets status and err.
run_script() {
  local script=$1
  shift
  status=0
  "$@" bash "$script" "${script_args[@]}" >/dev/null 2>"$work/err" || status=$?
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
ln -s "$work/secret" "$work/bundle/lib/outside.so"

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
  "web folder that is a link|$work/linked-web/Korimbel|'$work/linked-web/web' is a symbolic link"; do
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
./korimbel/lib/outside.so
./korimbel/web
./korimbel/web/logo.png"
expect_equal "new executable content" "$(cat /opt/korimbel/Korimbel)" "two"
expect_equal "link inside the bundle kept as a link, its target's mode unchanged" \
  "$(readlink /opt/korimbel/lib/outside.so) $(stat -c %a "$work/secret")" "$work/secret 600"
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
printf 'root file\n' >"$work/root-owned/Korimbel.desktop"
rm -r "$test_home/.local/share/applications"
ln -s "$work/root-owned" "$test_home/.local/share/applications"
uninstall PKEXEC_UID="$test_uid"
expect_equal "uninstall reports what the user may not remove" "$status" 1
expect_equal "root-owned file behind a user's link kept" \
  "$(cat "$work/root-owned/Korimbel.desktop")" "root file"

if [ "$failures" -ne 0 ]; then
  printf '%s check(s) failed\n' "$failures"
  exit 1
fi
echo "all script checks passed"
