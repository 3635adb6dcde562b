#!/bin/sh
# Runs a Windows program under Wine, quietly, in a prefix of its own (made on
# first use) so that tests never touch the user's ~/.wine.
set -e
: "${WINEPREFIX:=${TMPDIR:-/tmp}/flowmex-wine-$(id -u)}"
export WINEPREFIX
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
exec wine "$@"
