# Shared by scripts/run and scripts/test: install what the build needs, configure, build.
# shellcheck shell=bash

OPALCAM_PACKAGES=(
  cmake ninja-build g++ pkg-config libgtest-dev
  libev-dev node-llhttp
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libx264-dev
  ffmpeg curl chromium procps
  clang libclang-rt-14-dev
)

# The simulated camera writes its capture parameters here; the recorder built
# for it reads them from the same place.
OPALCAM_HW_PARAMS=/tmp/opal-camera/hw_params

install_packages() {
  local missing=()
  for p in "${OPALCAM_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q "${missing[@]}"
  fi
}

# build DIR [extra cmake arguments]
build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DRECORDER_HW_PARAMS="$OPALCAM_HW_PARAMS" "$@"
  cmake --build "$dir" -j "$(nproc)"
}
