#!/usr/bin/env bash
# What the evaluation needs beyond the build: Python with OpenCV (the ORB
# yardstick, image warping, JPEG), scikit-image and OpenCV's sample
# photographs. The product itself depends on none of these.
set -euo pipefail
packages=(python3-opencv python3-skimage opencv-doc)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" > /dev/null 2>&1 || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
