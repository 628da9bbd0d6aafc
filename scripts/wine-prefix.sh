# Sourced by the scripts that run programs under Wine: boots the prefix named by WINEPREFIX with the
# loader given as $1, so that none of the programs of a new prefix's making stays running.
#
# `wineboot` returns while a new prefix is still being made. The desktop process (`explorer.exe
# /desktop`) that the making starts offers the class of the shell's windows, through which the
# updater starts Zefro; when programs with windows follow at once, that process stays, and every
# start through the shell's dispatch then found the class not registered: all the tests that restart
# Zefro failed in a fresh clone here (that desktop process had started 44 s before the COM service,
# rpcss, that such a start goes through), and so did the emulated i686 update, three times. So a new
# prefix's making is waited out (its server ends with its last program), and the prefix is then
# booted again with its server kept up.
boot_wine_prefix() {
  local loader=$1
  mkdir -p "$WINEPREFIX"
  if [ ! -e "$WINEPREFIX/system.reg" ]; then
    timeout 900 "$loader" wineboot </dev/null >/dev/null 2>&1 || true
    timeout 600 wineserver -w </dev/null >/dev/null 2>&1 || true
    wineserver -k </dev/null >/dev/null 2>&1 || true
  fi
  wineserver -p </dev/null >/dev/null 2>&1 || true
  timeout 900 "$loader" wineboot </dev/null >/dev/null 2>&1 || true
}
