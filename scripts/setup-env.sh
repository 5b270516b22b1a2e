# Shared by scripts/run and scripts/test: install what is missing, then configure and build.
# Sourced, not run.

KORIMBEL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
KORIMBEL_BUILD="${KORIMBEL_BUILD:-$KORIMBEL_ROOT/build}"

# Debian 12 packages needed to build and run korimbel-site and its libraries: all scripts/run
# installs, so that a first run is quick.
KORIMBEL_PACKAGES=(
  build-essential cmake pkg-config
  libcurl4-openssl-dev nlohmann-json3-dev libdeflate-dev
  libcpp-httplib-dev libcli11-dev libssl-dev zlib1g-dev
  libexiv2-dev libgumbo-dev libqrencode-dev libidn2-dev
)

# What scripts/test adds: the Qt setup programs, the test framework and the tools the tests and
# benchmarks run.
KORIMBEL_TEST_PACKAGES=(
  git qt6-base-dev libgl-dev
  googletest libgtest-dev libzip-dev
  desktop-file-utils shellcheck util-linux bash-completion groff-base
  curl openssl zip unzip python3 wrk nginx-light chromium
  p7zip-full libarchive-tools golang-go time
  file lintian ccache iproute2
)

# korimbel_install_packages PACKAGE...: installs those not installed yet.
korimbel_install_packages() {
  local missing=() p
  for p in "$@"; do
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

# korimbel_build BUILD_DIR [CMAKE_ARGUMENT...] [-- BUILD_ARGUMENT...]: configures and builds.
korimbel_build() {
  local dir=$1 configure=() build=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    configure+=("$1")
    shift
  done
  [ $# -gt 0 ] && shift
  build=("$@")
  # Three trees are built from the same sources: a compiler cache, where there is one, spares the
  # repeated work, and a base folder of our own lets another checkout of the project share it.
  if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR="$KORIMBEL_ROOT"
    configure=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "${configure[@]}")
  fi
  cmake -S "$KORIMBEL_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${configure[@]}" >/dev/null
  cmake --build "$dir" -j"$(nproc)" "${build[@]}"
}
