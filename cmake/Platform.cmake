# Outside libraries that the platform layer (Src/platform) calls. Only the
# platform layer talks to them; everything above goes through it.
find_package(ALSA REQUIRED)
set(QUILLON_PLATFORM_LIBS ALSA::ALSA)
