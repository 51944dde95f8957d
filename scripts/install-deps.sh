#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (with --fuzz also
# those of scripts/fuzz.sh). Idempotent: only
# packages that are missing are installed, and the package lists are refreshed
# once, only when something is missing.
set -euo pipefail

packages=(
  # toolchain and test frameworks
  build-essential cmake ninja-build pkg-config python3
  # the linker: lld links the test programs about three times faster than ld.bfd
  lld
  libgtest-dev libgmock-dev libbenchmark-dev
  # numerics
  libopenblas-dev liblapacke-dev
  # engine dependencies
  libboost-dev libboost-random-dev
  libpng-dev zlib1g-dev
  # JPEG photographs read by the command-line tools
  libjpeg62-turbo-dev
  thrift-compiler libthrift-dev
  nlohmann-json3-dev
  # OpenGL ES 2 through EGL, headless on Mesa's software drivers
  libegl-dev libgles-dev libegl-mesa0 libgl1-mesa-dri
  # MD5 digests of the shader cache, content signatures
  libssl-dev
  # URL loading (libcurl over OpenSSL) and the HTTPS servers of its tests
  libcurl4-openssl-dev libcpp-httplib-dev
  # the local content service: its database and the camera pictures it matches
  libsqlite3-dev libjpeg62-turbo-dev
  # media decoding and sound output
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  libopenal-dev
  # the camera: V4L2's interface header (the capture session talks to /dev/video* directly)
  linux-libc-dev
  # sound files of the 3-D model overlays
  libsndfile1-dev
  # the scripted augmentation's engine
  libjavascriptcoregtk-4.1-dev
  # the utility library: SQLite, dates and case-insensitive names, XML (zlib and OpenSSL above)
  libsqlite3-dev libicu-dev libexpat1-dev
  # the local database's tests run under a German locale (generated privately with localedef from this data)
  locales
  # the screens' toolkit: GTK 4 (Cairo, Pango, fontconfig), fonts, and a display of the tests' own with XTest input
  libgtk-4-dev fonts-dejavu-core fonts-urw-base35
  # web views: WebKitGTK 6.0 (its web process runs sandboxed in bubblewrap)
  libwebkitgtk-6.0-dev
  # the data manager reads offline bundles (tar archives) through libarchive; it writes every file itself
  libarchive-dev
  xvfb xauth libxtst-dev
  # the map view: libshumate (libshumate-dev)
  libshumate-dev
)

# Fuzzing by hand (scripts/fuzz.sh) needs clang and its libFuzzer runtime;
# the normal build and CI use g++ and do without them.
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
