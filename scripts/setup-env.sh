# Shared by scripts/run and scripts/test: install what is missing, then configure and build.
# Sourced, not run.

KORIMBEL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
KORIMBEL_BUILD="${KORIMBEL_BUILD:-$KORIMBEL_ROOT/build}"

# Debian 12 packages needed to build, test and benchmark the tool set.
KORIMBEL_PACKAGES=(
  build-essential cmake pkg-config git
  libcurl4-openssl-dev nlohmann-json3-dev libminizip-dev libdeflate-dev libzip-dev
  libcpp-httplib-dev libcli11-dev libssl-dev
  qt6-base-dev libgl-dev
  googletest libgtest-dev
  desktop-file-utils shellcheck util-linux
  curl zip unzip python3 wrk nginx-light
)

korimbel_install_packages() {
  local missing=() p
  for p in "${KORIMBEL_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing packages: ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "Need root or sudo to install: ${missing[*]}" >&2; return 1; }
    sudo=(sudo)
  fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    "${missing[@]}"
}

korimbel_build() {
  cmake -S "$KORIMBEL_ROOT" -B "$KORIMBEL_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$KORIMBEL_BUILD" -j"$(nproc)"
}
