#!/usr/bin/env bash
# Builds FFmpeg 7.1 from Debian 13's source package into a cache folder outside
# the checkout and prints the install prefix on stdout (everything else goes to
# stderr). A complete cache (stamp written last) is reused as it is.
#
# The source is fetched with apt-get through a private apt configuration whose
# archive address is read from this machine's own Debian sources; the system's
# apt configuration is left untouched.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
FFMPEG_SERIES=7.1
SUITE=trixie
log() { echo "build-ffmpeg: $*" >&2; }

# Build dependencies from the machine's own archive.
BUILD_DEPS=(nasm pkg-config dpkg-dev build-essential
  libx264-dev libvpx-dev libmp3lame-dev libopus-dev libvorbis-dev
  libdav1d-dev libwebp-dev libfreetype-dev zlib1g-dev)

CONFIGURE_FLAGS=(
  --enable-shared --disable-static --enable-gpl --enable-pic
  --disable-doc --disable-htmlpages --disable-manpages --disable-podpages --disable-txtpages
  --disable-ffplay --enable-ffmpeg --enable-ffprobe
  --enable-libx264 --enable-libvpx --enable-libmp3lame --enable-libopus
  --enable-libvorbis --enable-libdav1d --enable-libwebp --enable-libfreetype
  --enable-indev=lavfi --disable-xlib --disable-libxcb --disable-sdl2
  --disable-postproc --disable-vaapi --disable-vdpau --disable-debug
)

if [ "${1:-}" = "--print-deps" ]; then
  printf '%s\n' "${BUILD_DEPS[@]}"
  exit 0
fi

# The cache key covers the version, the flags and our own patches.
patch_files=()
if compgen -G "$here/patches/*.patch" >/dev/null; then
  patch_files=("$here"/patches/*.patch)
fi
key=$( { printf '%s\n' "${CONFIGURE_FLAGS[@]}"; [ ${#patch_files[@]} -gt 0 ] && cat "${patch_files[@]}"; true; } | sha256sum | cut -c1-16)
cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/quillon
prefix=$cache_root/ffmpeg-$FFMPEG_SERIES-$key
if [ -f "$prefix/.complete" ]; then
  log "reusing $prefix"
  echo "$prefix"
  exit 0
fi

# One build at a time per cache: a second caller waits, then reuses it.
mkdir -p "$cache_root"
exec 9>"$cache_root/.lock-$FFMPEG_SERIES-$key"
flock 9
if [ -f "$prefix/.complete" ]; then
  log "reusing $prefix"
  echo "$prefix"
  exit 0
fi

missing=()
for p in "${BUILD_DEPS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  log "installing ${missing[*]}"
  SUDO=; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq >&2
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

# The archive address of the machine's own Debian sources (deb822 or one-line form).
archive=
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  archive=$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i !~ /security/) { print $i; exit } }' "$f")
  [ -n "$archive" ] && break
done
if [ -z "$archive" ] && [ -f /etc/apt/sources.list ]; then
  archive=$(awk '$1 == "deb" || $1 == "deb-src" { for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) { if ($i !~ /security/) { print $i; exit } } }' /etc/apt/sources.list)
fi
[ -n "$archive" ] || { log "no Debian archive address found in the apt sources"; exit 1; }

work=$cache_root/work-$FFMPEG_SERIES-$key
rm -rf "$work"
mkdir -p "$work/apt/state/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/etc/sources.list.d" "$work/apt/etc/preferences.d" "$work/src"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
echo "deb-src [signed-by=$keyring] $archive $SUITE main" > "$work/apt/etc/sources.list"
APT_OPTS=(-o "Dir::Etc=$work/apt/etc" -o "Dir::Etc::SourceList=$work/apt/etc/sources.list"
  -o "Dir::Etc::SourceParts=$work/apt/etc/sources.list.d" -o "Dir::Etc::Preferences=$work/apt/etc/preferences"
  -o "Dir::Etc::PreferencesParts=$work/apt/etc/preferences.d"
  -o "Dir::State=$work/apt/state" -o "Dir::Cache=$work/apt/cache" -o "APT::Sandbox::User=root"
  -o "Debug::NoLocking=1")
log "fetching the $SUITE source package"
apt-get "${APT_OPTS[@]}" update -qq >&2
(cd "$work/src" && apt-get "${APT_OPTS[@]}" source -qq "ffmpeg/$SUITE" >&2)
srcdir=$(find "$work/src" -maxdepth 1 -mindepth 1 -type d -name 'ffmpeg-*' | head -n 1)
[ -n "$srcdir" ] || { log "source package did not unpack"; exit 1; }
version=$(sed -n 's/^\([0-9.]*\).*/\1/p' "$srcdir/RELEASE" 2>/dev/null || true)
case "$version" in
  $FFMPEG_SERIES*) log "FFmpeg $version in $srcdir" ;;
  *) log "unexpected FFmpeg version '$version'"; exit 1 ;;
esac

for p in "${patch_files[@]}"; do
  log "applying $(basename "$p")"
  patch -d "$srcdir" -p1 --forward --batch < "$p" >&2
done

rm -rf "$prefix"
(cd "$srcdir" && ./configure --prefix="$prefix" "${CONFIGURE_FLAGS[@]}" >&2)
make -C "$srcdir" -j"$(nproc)" >&2
make -C "$srcdir" install >&2
echo "$version" > "$prefix/VERSION"
touch "$prefix/.complete"
rm -rf "$work"
log "installed into $prefix"
echo "$prefix"
