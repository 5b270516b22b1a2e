#!/usr/bin/env bash
# Removes what install_linux.sh and the installer window made: /opt/korimbel, the terminal command
# /usr/local/bin/korimbel, the system-level and the user-level desktop entry, and refreshes the
# desktop databases.
#
# Usage, as root (through pkexec or sudo):  uninstall_linux.sh
#   The user-level entry belongs to the user who asked for the elevation (PKEXEC_UID or
#   SUDO_UID); it is removed with that user's rights.
#
# Exit status 0 when everything is gone; otherwise the reasons on standard error and status 1.
# Files this script did not make are left alone: a menu entry named Korimbel.desktop is removed
# only when its Exec= line starts the installed program (/opt/korimbel/Korimbel or the korimbel
# command); any other is kept, and the output says so.
set -euo pipefail

readonly INSTALL_DIR=/opt/korimbel
readonly EXECUTABLE_NAME=Korimbel
readonly COMMAND_LINK=/usr/local/bin/korimbel
readonly MARKER_NAME=.korimbel-install
readonly SYSTEM_ENTRY_DIR=/usr/share/applications
readonly ENTRY_NAME=Korimbel.desktop
INSTALL_PARENT=$(dirname -- "$INSTALL_DIR")
readonly INSTALL_PARENT

problems=0
problem() {
  printf 'Uninstall: %s\n' "$*" >&2
  problems=1
}

if [ "$(id -u)" -ne 0 ]; then
  printf 'Uninstall error: this script must be run as root (through pkexec or sudo)\n' >&2
  exit 1
fi
if [ "$#" -ne 0 ]; then
  printf 'Uninstall error: usage: uninstall_linux.sh (no arguments)\n' >&2
  exit 1
fi

# The program an entry's first Exec= line starts, read from standard input: the first word, or
# the quoted string, with the quoting's backslash escapes undone.
exec_program() {
  local line program
  line=$(sed -n '/^Exec[[:space:]]*=/{s/^Exec[[:space:]]*=[[:space:]]*//p;q;}')
  if [ "${line:0:1}" = '"' ]; then
    program=${line:1}
    program=$(printf '%s' "$program" | sed -e 's/^\(\([^"\\]\|\\.\)*\)".*$/\1/' -e 's/\\\(.\)/\1/g')
  else
    program=${line%%[[:space:]]*}
  fi
  printf '%s' "$program"
}
# True when the entry text on standard input starts the installed program.
our_entry() {
  case "$(exec_program)" in
    "$INSTALL_DIR/$EXECUTABLE_NAME" | korimbel | "$COMMAND_LINK") return 0 ;;
    *) return 1 ;;
  esac
}

if [ -d "$INSTALL_PARENT" ]; then
  # One run at a time, shared with the install script: its copies are not leftovers.
  exec 9<"$INSTALL_PARENT"
  if ! flock -n 9; then
    printf 'Uninstall error: an installation or uninstallation is running; try again when it has ended\n' >&2
    exit 1
  fi
  # Copies left by an install that was killed.
  for leftover in "$INSTALL_DIR".old.* "$INSTALL_DIR".new.*; do
    if [ -d "$leftover" ] && [ ! -L "$leftover" ] && [ "$(stat -c %u -- "$leftover")" -eq 0 ]; then
      rm -rf -- "$leftover"
      printf 'Removed the leftover %s\n' "$leftover"
    fi
  done
fi

if [ -L "$INSTALL_DIR" ] || { [ -e "$INSTALL_DIR" ] && [ ! -d "$INSTALL_DIR" ]; }; then
  problem "'$INSTALL_DIR' is not a folder made by the installer; left alone"
elif [ -d "$INSTALL_DIR" ]; then
  if [ -f "$INSTALL_DIR/$MARKER_NAME" ]; then
    rm -rf -- "$INSTALL_DIR"
    printf 'Removed %s\n' "$INSTALL_DIR"
  else
    problem "'$INSTALL_DIR' was not made by the installer; left alone"
  fi
else
  printf '%s was not there\n' "$INSTALL_DIR"
fi

if [ -L "$COMMAND_LINK" ] &&
  [ "$(readlink -- "$COMMAND_LINK")" = "$INSTALL_DIR/$EXECUTABLE_NAME" ]; then
  rm -f -- "$COMMAND_LINK"
  printf 'Removed %s\n' "$COMMAND_LINK"
elif [ -L "$COMMAND_LINK" ] || [ -e "$COMMAND_LINK" ]; then
  problem "'$COMMAND_LINK' does not point to Korimbel; left alone"
fi

system_entry="$SYSTEM_ENTRY_DIR/$ENTRY_NAME"
if [ -L "$system_entry" ] || [ -e "$system_entry" ]; then
  if [ -f "$system_entry" ] && our_entry <"$system_entry"; then
    rm -f -- "$system_entry"
    printf 'Removed %s\n' "$system_entry"
  else
    printf 'Left %s in place: it does not start %s\n' "$system_entry" "$INSTALL_DIR/$EXECUTABLE_NAME"
  fi
fi
if [ -d "$SYSTEM_ENTRY_DIR" ] && command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database "$SYSTEM_ENTRY_DIR" ||
    printf 'Could not refresh the desktop database of %s\n' "$SYSTEM_ENTRY_DIR"
fi

# The user's own files are removed with the user's rights, so that links in a home folder
# cannot lead root anywhere else.
user_id=${PKEXEC_UID:-${SUDO_UID:-}}
if [ -n "$user_id" ]; then
  account=$(getent passwd "$user_id" || true)
  home=$(printf '%s' "$account" | cut -d: -f6)
  group_id=$(printf '%s' "$account" | cut -d: -f4)
  if [ -z "$account" ] || [ -z "$home" ] || [ "${home#/}" = "$home" ]; then
    problem "no home folder known for user id $user_id; user-level entry left alone"
  else
    as_user() { setpriv --reuid="$user_id" --regid="$group_id" --clear-groups -- "$@" 9<&-; }
    user_entry_dir="$home/.local/share/applications"
    user_entry="$user_entry_dir/$ENTRY_NAME"
    for file in "$user_entry" "$home/.local/share/icons/Korimbel.png"; do
      if [ -L "$file" ] || [ -e "$file" ]; then
        if [ "$file" = "$user_entry" ] && ! as_user cat -- "$file" 2>/dev/null | our_entry; then
          printf 'Left %s in place: it does not start %s\n' "$file" "$INSTALL_DIR/$EXECUTABLE_NAME"
          continue
        fi
        if as_user rm -f -- "$file"; then
          printf 'Removed %s\n' "$file"
        else
          problem "could not remove '$file'"
        fi
      fi
    done
    if [ -d "$user_entry_dir" ] && command -v update-desktop-database >/dev/null 2>&1; then
      as_user update-desktop-database "$user_entry_dir" ||
        printf 'Could not refresh the desktop database of %s\n' "$user_entry_dir"
    fi
  fi
fi

exit "$problems"
