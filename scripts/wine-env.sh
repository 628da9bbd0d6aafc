# Sourced by the scripts: a private Wine prefix under build/, its server kept up with every standard
# stream detached (Wine's services inherit the pipes of whoever starts them first, and a ctest that
# owns them never ends), and a virtual display when there is no screen. `wine_env_stop` undoes what
# was started here, by id.

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/scripts/wine-prefix.sh"
export WINEPREFIX="$ROOT/build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
STARTED_XVFB_PID=""

# scripts/emulated-i686 registers an emulator for i386 programs with the whole machine while its
# step lasts. A run killed during that step (its exit trap never ran) leaves the registration
# behind, and the 32-bit loader then starts under the emulator: taken below for a kernel that runs
# 32-bit programs, every i686 test would be started through ctest at an emulated minute each, and
# the first test discovery times out (seen once in CI). Ours is removed before anything is decided.
if [ -e /proc/sys/fs/binfmt_misc/update-i386 ] && ! pgrep -f scripts/emulated-i686 >/dev/null; then
  echo "A registration of the i386 emulator left by a killed test run is removed." >&2
  echo -1 > /proc/sys/fs/binfmt_misc/update-i386 2>/dev/null || true
fi

# Some kernels are built without 32-bit support: there the 32-bit loader cannot start at all, and
# Debian's `wine` launcher, which always tries it first, fails for every program. Everything then
# runs through the 64-bit loader, and only the x86_64 build's programs can run.
if /usr/lib/wine/wine --version >/dev/null 2>&1; then
  WINE_RUNS_32BIT=1
  WINE=wine
else
  WINE_RUNS_32BIT=0
  WINE=/usr/lib/wine/wine64
  export WINELOADER=/usr/lib/wine/wine64
fi

wine_env_start() {
  if [ -z "${DISPLAY:-}" ]; then
    local n
    for n in $(seq 90 120); do
      if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then break; fi
    done
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
    STARTED_XVFB_PID=$!
    export DISPLAY=":$n"
    for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  fi
  boot_wine_prefix "$WINE"
  start_wine_desktop
}

# Wine's desktop process (`explorer.exe /desktop`) is started by the first program that makes a
# window, inherits that program's standard streams, and ends about a second after the desktop's last
# other user has gone. Under ctest, where windowed tests follow each other without a gap, each new
# desktop process held the output pipe of the test that started it after that test had ended, and
# ctest waited for the pipe until its timeout. A program of our own whose one window is never shown
# stays the desktop's user from here until the server is stopped, every stream detached: the
# desktop process it starts holds no test's pipe and never ends while the tests run
# (scripts/wine-desktop-user.c).
start_wine_desktop() {
  local source="$ROOT/scripts/wine-desktop-user.c" program="$ROOT/build/wine-desktop-user.exe"
  if [ ! -e "$program" ] || [ "$source" -nt "$program" ]; then
    mkdir -p "$ROOT/build"
    x86_64-w64-mingw32-gcc -O2 -mwindows -o "$program" "$source"
  fi
  "$WINE" "$program" </dev/null >/dev/null 2>&1 &
  local pid
  for _ in $(seq 1 100); do
    for pid in $(pgrep -f 'explorer.exe /desktop' 2>/dev/null); do
      if tr '\0' '\n' < "/proc/$pid/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX"; then
        return 0
      fi
    done
    sleep 0.1
  done
  echo "The desktop process of $WINEPREFIX did not start: a test with a window may hold ctest's pipe." >&2
}

wine_env_stop() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
  if [ -n "$STARTED_XVFB_PID" ]; then
    kill "$STARTED_XVFB_PID" 2>/dev/null || true
    wait "$STARTED_XVFB_PID" 2>/dev/null || true
  fi
}
