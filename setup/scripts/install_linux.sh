#!/usr/bin/env bash
# Installs Korimbel system-wide: the application into /opt/korimbel and the terminal command
# /usr/local/bin/korimbel. The desktop entries are written by the installer window afterwards.
#
# Usage, as root:  install_linux.sh /absolute/path/to/Korimbel
#   The path is the application executable (a "web" folder beside it is installed with it), or a
#   folder that holds the executable "Korimbel" and the rest of the application.
#
# Exit status 0 when installed; otherwise a message on standard error and status 1. Nothing is
# changed before every check has passed, and an /opt/korimbel that this script did not make is
# never replaced.
set -euo pipefail

readonly INSTALL_DIR=/opt/korimbel
readonly EXECUTABLE_NAME=Korimbel
readonly COMMAND_LINK=/usr/local/bin/korimbel
readonly MARKER_NAME=.korimbel-install

fail() {
  printf 'Installation error: %s\n' "$*" >&2
  exit 1
}

staging=""
old_copy=""
cleanup() {
  # Both are fresh mktemp folders of this run, never an empty or outside path.
  if [ -n "$staging" ] && [ -d "$staging" ]; then rm -rf -- "$staging"; fi
  if [ -n "$old_copy" ] && [ -d "$old_copy" ]; then rm -rf -- "$old_copy"; fi
}
trap cleanup EXIT

[ "$(id -u)" -eq 0 ] || fail "this script must be run as root (through pkexec or sudo)"
[ "$#" -eq 1 ] || fail "usage: install_linux.sh /absolute/path/to/Korimbel"

source_path=$1
case "$source_path" in
  /*) ;;
  *) fail "the application path must be absolute: '$source_path'" ;;
esac

# The executable and its web folder are copied as they are, never through a symbolic link: root
# following a user's link would publish whatever it names (even a file only root may read)
# under /opt, and the terminal command would run a file its owner can still rewrite. Links
# further inside a bundle stay links.
refuse_link() {
  if [ -L "$1" ]; then
    fail "'$1' is a symbolic link; install from the real application files instead"
  fi
}

if [ -L "$source_path" ] && [ -f "$source_path" ]; then
  refuse_link "$source_path"
elif [ -d "$source_path" ]; then
  refuse_link "$source_path/$EXECUTABLE_NAME"
  refuse_link "$source_path/web"
  [ -f "$source_path/$EXECUTABLE_NAME" ] ||
    fail "the folder '$source_path' holds no executable '$EXECUTABLE_NAME'"
  source_kind="folder"
elif [ -f "$source_path" ]; then
  source_kind="file"
  web_source="$(dirname -- "$source_path")/web"
  refuse_link "$web_source"
  [ -f "$web_source/logo.png" ] ||
    fail "the application icon '$web_source/logo.png' is missing"
else
  fail "the application was not found at '$source_path'"
fi

if [ -L "$INSTALL_DIR" ] || { [ -e "$INSTALL_DIR" ] && [ ! -d "$INSTALL_DIR" ]; }; then
  fail "'$INSTALL_DIR' exists and is not a folder; remove it first"
fi
if [ -d "$INSTALL_DIR" ] && [ ! -f "$INSTALL_DIR/$MARKER_NAME" ] &&
  [ -n "$(ls -A -- "$INSTALL_DIR")" ]; then
  fail "'$INSTALL_DIR' holds files that this installer did not put there; remove it first"
fi
if [ -L "$COMMAND_LINK" ] || [ -e "$COMMAND_LINK" ]; then
  if [ ! -L "$COMMAND_LINK" ] ||
    [ "$(readlink -- "$COMMAND_LINK")" != "$INSTALL_DIR/$EXECUTABLE_NAME" ]; then
    fail "'$COMMAND_LINK' exists and does not belong to Korimbel; remove it first"
  fi
fi

# Build the new copy beside the old one, then swap, so that a failed copy leaves the old one.
mkdir -p -- "$(dirname -- "$INSTALL_DIR")"
staging=$(mktemp -d "$INSTALL_DIR.new.XXXXXX")
if [ "$source_kind" = folder ]; then
  cp -R -- "$source_path/." "$staging/" || fail "could not copy '$source_path'"
else
  cp -P -- "$source_path" "$staging/$EXECUTABLE_NAME" || fail "could not copy '$source_path'"
  cp -R -- "$web_source" "$staging/web" || fail "could not copy '$web_source'"
fi
# Checked again on the copy, which only root can change: a link swapped in after the first
# checks is caught here, before any chmod could follow it.
if [ -L "$staging/$EXECUTABLE_NAME" ] || [ ! -f "$staging/$EXECUTABLE_NAME" ] ||
  [ -L "$staging/web" ]; then
  fail "the executable or the web folder in '$source_path' changed into a symbolic link or vanished while being copied"
fi
[ -f "$staging/web/logo.png" ] ||
  fail "the application icon web/logo.png is missing in '$source_path'"

chmod -R u+rwX,go+rX,go-w -- "$staging"
chmod 0755 -- "$staging" "$staging/$EXECUTABLE_NAME"
printf 'Installed from %s\n' "$source_path" >"$staging/$MARKER_NAME"
chmod 0644 -- "$staging/$MARKER_NAME"

if [ -d "$INSTALL_DIR" ]; then
  old_copy=$(mktemp -d "$INSTALL_DIR.old.XXXXXX")
  mv -- "$INSTALL_DIR" "$old_copy/" || fail "could not move the earlier '$INSTALL_DIR' aside"
fi
if ! mv -T -- "$staging" "$INSTALL_DIR"; then
  if [ -n "$old_copy" ]; then mv -T -- "$old_copy/$(basename -- "$INSTALL_DIR")" "$INSTALL_DIR"; fi
  fail "could not move the new copy to '$INSTALL_DIR'"
fi
staging=""

mkdir -p -- "$(dirname -- "$COMMAND_LINK")"
ln -sfn -- "$INSTALL_DIR/$EXECUTABLE_NAME" "$COMMAND_LINK"

printf 'Installed Korimbel into %s\n' "$INSTALL_DIR"
printf 'Terminal command: %s\n' "$COMMAND_LINK"
