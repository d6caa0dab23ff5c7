# Shared by scripts/run and scripts/test: installs what the project needs on Debian 12 and
# configures and builds it. Sourced, not run.

set -euo pipefail

VELANTRA_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Toolchain and libraries needed to build and run the product.
VELANTRA_BUILD_PACKAGES=(
  g++ cmake ninja-build pkg-config make
  libssl-dev libsecp256k1-dev libasio-dev libspdlog-dev
  libimgui-dev libglfw3-dev libnotify-dev libgl-dev libgl1-mesa-dri libfribidi-dev
  fonts-dejavu-core fonts-noto-cjk fonts-symbola
  libgtest-dev libgmock-dev libbenchmark-dev libhiredis-dev libgmp-dev libreadline-dev
  libsqlite3-dev libsodium-dev
  ccache
)
# Extra tools for the test suite: a virtual X server with software OpenGL for the window's
# end-to-end test, input and screenshot tools, clang for the fuzz targets and the
# thread-sanitizer build, valgrind for the constant-time checks, and a Redis for the tests of
# relay nodes that act as one.
VELANTRA_TEST_PACKAGES=(
  xvfb xauth xdotool x11-apps x11-xserver-utils imagemagick
  clang-16 libclang-rt-16-dev valgrind redis-server
)

velantra_as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "need root (or sudo) to install: $*" >&2
    return 1
  fi
}

# velantra_install PACKAGE...: installs the packages that are missing; does nothing when all are
# present, so repeated runs stay quick and work offline.
velantra_install() {
  local missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "installing: ${missing[*]}" >&2
  velantra_as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
  velantra_as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# velantra_build DIR CMAKE_ARGS...: configures (once) and builds the project in DIR.
velantra_build() {
  local dir=$1
  shift
  local jobs
  jobs=$(nproc 2>/dev/null || echo 2)
  # ccache makes a second run (another build type, or the same tree after a small change) quick;
  # paths are taken relative to the checkout, so clones in other folders share the cache too.
  local launcher=()
  if command -v ccache >/dev/null 2>&1; then
    export CCACHE_BASEDIR="$VELANTRA_ROOT"
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$VELANTRA_ROOT" -B "$dir" -G Ninja "${launcher[@]}" "$@"
  cmake --build "$dir" -j "$jobs"
}

# velantra_fuzz_build DIR: configures and builds the libFuzzer targets (clang) in DIR.
velantra_fuzz_build() {
  velantra_build "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-16 \
    -DCMAKE_CXX_COMPILER=clang++-16 -DVELANTRA_FUZZ=ON -DVELANTRA_BUILD_TESTS=OFF \
    -DVELANTRA_BUILD_BENCH=OFF
}
