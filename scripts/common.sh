# Shared by run.sh and test.sh: install what is missing, configure once, build.
# Sourced, not run.

QUILL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Everything a fresh Debian 12 machine needs to build, test and package.
QUILL_PACKAGES=(
    g++ cmake ninja-build pkg-config file dpkg-dev
    libfuse3-dev fuse3 nbdkit nbdkit-plugin-dev libnbd-bin sleuthkit e2fsprogs
    qt6-base-dev libgl-dev
    libgtest-dev libgmock-dev
    libcli11-dev nlohmann-json3-dev
    e2fsprogs dosfstools mtools ntfs-3g exfatprogs exfat-fuse btrfs-progs xfsprogs cryptsetup-bin fdisk
    f2fs-tools xorriso squashfs-tools zlib1g-dev
    clang libclang-rt-14-dev
    xvfb xauth openbox xdotool x11-utils fonts-dejavu-core
    binutils-mingw-w64-x86-64 desktop-file-utils
    nbdkit libnbd-bin libnbd-dev fuse3
    gddrescue
    libisal-dev
    qemu-system-x86
    time
)

quill_install_deps() {
    local missing=()
    local pkg
    for pkg in "${QUILL_PACKAGES[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}" >&2
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null; then
            sudo=(sudo)
        else
            echo "These packages are missing and this user cannot install them: ${missing[*]}" >&2
            return 1
        fi
    fi
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# quill_build DIR [cmake arguments...]: configures DIR on first use, then builds
# it: every target, or only QUILL_BUILD_TARGET when that is set.
quill_build() {
    local dir=$1
    shift
    if [ ! -f "$dir/CMakeCache.txt" ]; then
        cmake -S "$QUILL_ROOT" -B "$dir" -G Ninja "$@"
    elif [ $# -gt 0 ]; then
        cmake "$dir" "$@" >/dev/null
    fi
    cmake --build "$dir" ${QUILL_BUILD_TARGET:+--target "$QUILL_BUILD_TARGET"}
}
