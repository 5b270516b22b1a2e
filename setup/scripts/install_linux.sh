#!/usr/bin/env bash
# Installs Korimbel system-wide: the application into /opt/korimbel and the terminal command
# /usr/local/bin/korimbel. The desktop entries are written by the installer window afterwards.
#
# Usage, as root:  install_linux.sh /absolute/path/to/Korimbel
#   The path is the application executable (a "web" folder beside it is installed with it), or a
#   folder that holds the executable "Korimbel" and the rest of the application.
#
# Exit status 0 when installed; otherwise a message on standard error and a non-zero status.
# Nothing is changed before every check has passed, an /opt/korimbel that this script did not
# make is never replaced, and an earlier install stays in place until the new one is complete.
#
# How the source is read: the user who asked for the elevation (PKEXEC_UID or SUDO_UID; root when
# neither is set) must own the application, its folders and every folder above them (or root
# must), and no other user may write to them. A child with that user's rights packs the
# application into an archive (tar does not follow links, and opens each folder without
# following a link swapped in), which root unpacks into a folder only root can enter. Every check
# that decides what is installed is made again on that copy, which nobody else can change: so a
# swap after the first checks can neither make root read what the user may not read nor bring a
# link, a device or a FIFO into /opt.
set -euo pipefail
umask 022

readonly INSTALL_DIR=/opt/korimbel
readonly EXECUTABLE_NAME=Korimbel
readonly COMMAND_LINK=/usr/local/bin/korimbel
readonly MARKER_NAME=.korimbel-install
INSTALL_PARENT=$(dirname -- "$INSTALL_DIR")
INSTALL_NAME=$(basename -- "$INSTALL_DIR")
readonly INSTALL_PARENT INSTALL_NAME

fail() {
  printf 'Installation error: %s\n' "$*" >&2
  exit 1
}

# A place between two steps where nothing happens; the script tests stop the run there.
pause_point() { :; }

# The swap state. Until `committed` is 1, leaving (on a failure or a signal) puts the earlier
# install back before anything is deleted.
staging=""
old_copy=""
committed=0
cleanup() {
  set +e
  trap '' INT TERM HUP
  if [ "$committed" -eq 0 ] && [ -n "$old_copy" ] && [ -d "$old_copy/$INSTALL_NAME" ]; then
    # The new copy may already stand in its place: move it back to where it was built first.
    if [ -e "$INSTALL_DIR" ] && [ -n "$staging" ] && [ ! -e "$staging" ]; then
      mv -T -- "$INSTALL_DIR" "$staging"
    fi
    if [ ! -e "$INSTALL_DIR" ] && mv -T -- "$old_copy/$INSTALL_NAME" "$INSTALL_DIR"; then
      printf 'The earlier install in %s was kept\n' "$INSTALL_DIR" >&2
    fi
  fi
  # Both are fresh mktemp folders of this run, never an empty or outside path; the old copy is
  # only deleted once it no longer holds the install.
  if [ -n "$staging" ] && [ -d "$staging" ] && [ ! -L "$staging" ]; then rm -rf -- "$staging"; fi
  if [ -n "$old_copy" ] && [ -d "$old_copy" ] && [ ! -L "$old_copy" ] &&
    { [ "$committed" -eq 1 ] || [ ! -e "$old_copy/$INSTALL_NAME" ]; }; then
    rm -rf -- "$old_copy"
  fi
}
trap cleanup EXIT
on_signal() {
  printf 'Installation error: interrupted by SIG%s\n' "$1" >&2
  exit "$2"
}
trap 'on_signal INT 130' INT
trap 'on_signal TERM 143' TERM
trap 'on_signal HUP 129' HUP

[ "$(id -u)" -eq 0 ] || fail "this script must be run as root (through pkexec or sudo)"
[ "$#" -eq 1 ] || fail "usage: install_linux.sh /absolute/path/to/Korimbel"

mkdir -p -- "$INSTALL_PARENT"
# One run at a time: a second run would take the first one's copies for leftovers.
exec 9<"$INSTALL_PARENT"
flock -n 9 || fail "another installation or uninstallation is running; try again when it has ended"

# Leftovers of a run that was killed: an earlier install moved aside comes back when nothing
# took its place; then the copies go.
for leftover in "$INSTALL_DIR".old.* "$INSTALL_DIR".new.*; do
  if [ ! -d "$leftover" ] || [ -L "$leftover" ] || [ "$(stat -c %u -- "$leftover")" -ne 0 ]; then
    continue
  fi
  if [ "${leftover#"$INSTALL_DIR".old.}" != "$leftover" ] &&
    [ ! -e "$INSTALL_DIR" ] && [ ! -L "$INSTALL_DIR" ] &&
    [ -f "$leftover/$INSTALL_NAME/$MARKER_NAME" ] && [ ! -L "$leftover/$INSTALL_NAME" ]; then
    mv -T -- "$leftover/$INSTALL_NAME" "$INSTALL_DIR"
    printf 'Restored the earlier install from %s\n' "$leftover"
  fi
  rm -rf -- "$leftover"
  printf 'Removed the leftover %s\n' "$leftover"
done

source_path=$1
case "$source_path" in
  /*) ;;
  *) fail "the application path must be absolute: '$source_path'" ;;
esac
while [ "${#source_path}" -gt 1 ] && [ "${source_path%/}" != "$source_path" ]; do
  source_path=${source_path%/}
done

# The user whose rights read the source.
reader_uid=${PKEXEC_UID:-${SUDO_UID:-0}}
case "$reader_uid" in
  '' | *[!0-9]*) fail "the user id '$reader_uid' of the caller is not a number" ;;
esac
reader_gid=0
if [ "$reader_uid" -ne 0 ]; then
  reader_gid=$(getent passwd "$reader_uid" | cut -d: -f4 || true)
  [ -n "$reader_gid" ] || fail "no account is known for user id $reader_uid"
fi
as_reader() {
  if [ "$reader_uid" -eq 0 ]; then
    "$@"
  else
    # Without the lock's descriptor: the user's process gets nothing of root's.
    setpriv --reuid="$reader_uid" --regid="$reader_gid" --init-groups --reset-env -- "$@" 9<&-
  fi
}
owner_name() { getent passwd "$1" | cut -d: -f1 | grep . || printf 'user id %s' "$1"; }

# True when group `gid` is the private group of user `uid`: their primary group, with nobody else
# named as a member.
private_group() {
  local account group members
  account=$(getent passwd "$1") || return 1
  [ "$(printf '%s' "$account" | cut -d: -f4)" = "$2" ] || return 1
  group=$(getent group "$2") || return 1
  members=$(printf '%s' "$group" | cut -d: -f4)
  [ -z "$members" ] || [ "$members" = "$(printf '%s' "$account" | cut -d: -f1)" ]
}

# Refuses `path` when it, or a folder above it, could have been put there or changed by a user
# other than the reader or root. Folders others may write to are fine only when sticky (like
# /tmp): the entry inside then belongs to the reader or root, and nobody else can swap it.
check_trusted() {
  local path=$1 entry=$1 uid gid mode kind
  while :; do
    read -r uid gid mode kind < <(stat -c '%u %g %a %F' -- "$entry") ||
      fail "cannot inspect '$entry'"
    if [ "$uid" -ne 0 ] && [ "$uid" -ne "$reader_uid" ]; then
      fail "'$entry' belongs to $(owner_name "$uid"), not to the user who installs or to root; '$path' could have been put there by someone else"
    fi
    if [ "$kind" != "symbolic link" ]; then
      local writable=0
      if (((8#$mode & 8#002) != 0)); then writable=1; fi
      if (((8#$mode & 8#020) != 0)) && ! private_group "$uid" "$gid"; then writable=1; fi
      if [ "$writable" -eq 1 ] &&
        { [ "$entry" = "$path" ] || (((8#$mode & 8#1000) == 0)); }; then
        fail "'$entry' (owner $(owner_name "$uid")) can be changed by other users; '$path' could be replaced by someone else"
      fi
    fi
    [ "$entry" != / ] || break
    entry=$(dirname -- "$entry")
  done
}

kind_name() {
  case "$1" in
    b) printf 'a block device file' ;;
    c) printf 'a character device file' ;;
    p) printf 'a FIFO' ;;
    s) printf 'a socket' ;;
    *) printf 'a special file' ;;
  esac
}

# Refuses, below the given paths (looked at with the reader's rights), device files, FIFOs and
# sockets, and anything another user could have put there or could change.
check_contents() {
  local kind name uid
  # Group write is fine for root's group and for the reader's private group.
  local other_group=(! -gid 0)
  while IFS= read -r -d '' kind && IFS= read -r -d '' name; do
    fail "'$name' is $(kind_name "$kind"); only regular files, folders and links are installed"
  done < <(as_reader find "$@" ! -type f ! -type d ! -type l -printf '%y\0%p\0' 2>/dev/null || true)
  while IFS= read -r -d '' uid && IFS= read -r -d '' name; do
    fail "'$name' belongs to $(owner_name "$uid"), not to the user who installs or to root; another user could have changed the application"
  done < <(as_reader find "$@" ! -uid "$reader_uid" ! -uid 0 -printf '%U\0%p\0' -quit 2>/dev/null || true)
  if private_group "$reader_uid" "$reader_gid"; then other_group+=(! -gid "$reader_gid"); fi
  while IFS= read -r -d '' uid && IFS= read -r -d '' name; do
    fail "'$name' (owner $(owner_name "$uid")) can be changed by other users; another user could have changed the application"
  done < <(as_reader find "$@" ! -type l \( -perm -0002 -o \( -perm -0020 "${other_group[@]}" \) \) \
    -printf '%U\0%p\0' -quit 2>/dev/null || true)
}

# The application itself is named, never reached through a symbolic link.
refuse_link() {
  if [ -L "$1" ]; then
    fail "'$1' is a symbolic link; install from the real application files instead"
  fi
}

refuse_link "$source_path"
if [ -d "$source_path" ]; then
  refuse_link "$source_path/$EXECUTABLE_NAME"
  refuse_link "$source_path/web"
  [ -f "$source_path/$EXECUTABLE_NAME" ] ||
    fail "the folder '$source_path' holds no executable '$EXECUTABLE_NAME'"
  source_kind="folder"
  check_trusted "$source_path"
  check_contents "$source_path"
elif [ -f "$source_path" ]; then
  source_kind="file"
  source_dir=$(dirname -- "$source_path")
  source_name=$(basename -- "$source_path")
  web_source="$source_dir/web"
  refuse_link "$web_source"
  [ -f "$web_source/logo.png" ] ||
    fail "the application icon '$web_source/logo.png' is missing"
  check_trusted "$source_path"
  check_trusted "$web_source"
  check_contents "$web_source"
else
  fail "the application was not found at '$source_path'"
fi
# Folders above reached through links: the folders they lead to are checked as well.
real_parent=$(realpath -e -- "$(dirname -- "$source_path")") ||
  fail "cannot resolve the folder of '$source_path'"
check_trusted "$real_parent"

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

pause_point checked

# Build the new copy beside the old one, then swap, so that a failed copy leaves the old one.
# The reader packs, root unpacks: owners and modes from the archive are not taken over.
staging=$(mktemp -d "$INSTALL_DIR.new.XXXXXX")
if [ "$source_kind" = folder ]; then
  pack=(-C "$source_path" -- .)
else
  pack=(-C "$source_dir" -- "$source_name" web)
fi
# Hard links are stored as files of their own, so that no member of the archive names another.
if ! errors=$(
  {
    as_reader tar --create --file=- --hard-dereference "${pack[@]}" |
      tar --extract --file=- --directory="$staging" --no-same-owner --no-same-permissions \
        --no-overwrite-dir --delay-directory-restore
  } 2>&1
); then
  fail "could not read '$source_path' with the rights of $(owner_name "$reader_uid"): $errors"
fi
if [ "$source_kind" = file ] && [ "$source_name" != "$EXECUTABLE_NAME" ]; then
  mv -T -- "$staging/$source_name" "$staging/$EXECUTABLE_NAME"
fi

pause_point copied

# Checked again on the copy, which only root can change: whatever was swapped in after the
# first checks is caught here, before any chmod could follow it.
if [ -L "$staging/$EXECUTABLE_NAME" ] || [ ! -f "$staging/$EXECUTABLE_NAME" ] ||
  [ -L "$staging/web" ]; then
  fail "the executable or the web folder in '$source_path' changed into a symbolic link or vanished while being copied"
fi
[ -f "$staging/web/logo.png" ] ||
  fail "the application icon web/logo.png is missing in '$source_path'"
# Names in messages are given as they are in the source.
source_name_of() {
  local inner=${1#"$staging"/}
  if [ "$source_kind" = folder ]; then
    printf '%s/%s' "$source_path" "$inner"
  elif [ "$inner" = "$EXECUTABLE_NAME" ]; then
    printf '%s' "$source_path"
  else
    printf '%s/%s' "$source_dir" "$inner"
  fi
}
while IFS= read -r -d '' kind && IFS= read -r -d '' name; do
  fail "'$(source_name_of "$name")' is $(kind_name "$kind"); only regular files, folders and links are installed"
done < <(find "$staging" -mindepth 1 ! -type f ! -type d ! -type l -printf '%y\0%p\0')
# Links must stay inside the application: once installed, anything else would lead out of /opt
# or dangle.
staging_real=$(realpath -e -- "$staging")
while IFS= read -r -d '' link; do
  target=$(readlink -- "$link")
  resolved=$(realpath -m -- "$link" 2>/dev/null) || resolved=/
  case "$target" in
    /*) resolved=/ ;;
  esac
  if [ "$resolved" != "$staging_real" ] && [ "${resolved#"$staging_real"/}" = "$resolved" ]; then
    fail "'$(source_name_of "$link")' is a link to '$target', which lies outside the application; only links that stay inside it are installed"
  fi
done < <(find "$staging" -mindepth 1 -type l -print0)

chmod -R u+rwX,go+rX,go-w,a-st -- "$staging"
chmod 0755 -- "$staging" "$staging/$EXECUTABLE_NAME"
printf 'Installed from %s\n' "$source_path" >"$staging/$MARKER_NAME"
chmod 0644 -- "$staging/$MARKER_NAME"

if [ -d "$INSTALL_DIR" ]; then
  old_copy=$(mktemp -d "$INSTALL_DIR.old.XXXXXX")
  pause_point rename-1
  mv -T -- "$INSTALL_DIR" "$old_copy/$INSTALL_NAME" ||
    fail "could not move the earlier '$INSTALL_DIR' aside"
fi
pause_point rename-2
mv -T -- "$staging" "$INSTALL_DIR" || fail "could not move the new copy to '$INSTALL_DIR'"
pause_point renamed
committed=1

mkdir -p -- "$(dirname -- "$COMMAND_LINK")"
ln -sfn -- "$INSTALL_DIR/$EXECUTABLE_NAME" "$COMMAND_LINK"

printf 'Installed Korimbel into %s\n' "$INSTALL_DIR"
printf 'Terminal command: %s\n' "$COMMAND_LINK"
