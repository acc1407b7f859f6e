#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test, benchmark
# and run. Idempotent; run as root (or through sudo) on Debian 12.
set -euo pipefail

packages=(
  # native build and tests
  build-essential cmake ninja-build pkg-config
  # the Debian package (cpack -G DEB finds its Depends with dpkg-shlibdeps),
  # and the installed manual page read back by its test
  dpkg-dev file man-db
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev
  # settings files (JSON)
  nlohmann-json3-dev
  # images: OpenImageIO's CMake config also names its tools and Python bindings
  libopenimageio-dev openimageio-tools python3-imath
  # video
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev ffmpeg
  # clips: audio re-encoded for containers that cannot hold it as it is
  libswresample-dev
  # real sample photographs and clips
  opencv-doc
  # fuzzing, sanitizers, leak checks
  clang libclang-rt-14-dev valgrind
  # the Windows DLL and its test runner under a Windows loader
  mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
  binutils-mingw-w64-x86-64 wine64
  # the frei0r plug-in: its header, and the real hosts its tests run
  frei0r-plugins-dev melt gstreamer1.0-tools gstreamer1.0-plugins-base
  gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
  # the GStreamer element: its headers, the check library and the controller
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  # huevane preview: its HTTP server and JSON, and a real browser for its tests
  libcpp-httplib-dev chromium chromium-driver python3-selenium
  # the Python module: pybind11, NumPy, its tests (pytest, OpenImageIO's
  # bindings to write and read their files) and a Dask cluster
  pybind11-dev python3-dev python3-numpy python3-pytest python3-openimageio python3-distributed
  # render farms: GNU parallel locally and over ssh to this machine, and a
  # single-node Slurm cluster
  parallel openssh-server openssh-client slurm-wlm munge
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
