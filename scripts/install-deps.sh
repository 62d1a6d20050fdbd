#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and only those that are missing.
# The package list is the one place that names them.
set -euo pipefail

packages=(
    cmake ninja-build g++ clang pkg-config make
    libgtest-dev libgmock-dev libbenchmark-dev
    zlib1g-dev libminizip-dev
    clang-format valgrind
    libsdl2-dev libx11-dev xvfb xauth xdotool
    libgl-dev libegl-dev libgl1-mesa-dri
    libimgui-dev libfreetype-dev fonts-dejavu-core
    libvulkan-dev libvulkan-volk-dev mesa-vulkan-drivers glslang-tools spirv-tools
    vulkan-validationlayers
    iproute2 libcurl4-openssl-dev
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
