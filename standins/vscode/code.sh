#!/bin/sh
# The editor's stand-in, under the names "code" and "code-insiders": it lists the extensions in
# NORVAK_VSCODE_EXTENSIONS (one a line) and records every other call's arguments, one a line, in
# NORVAK_VSCODE_RECORD.
if [ "$1" = "--list-extensions" ]; then
  printf '%s\n' "${NORVAK_VSCODE_EXTENSIONS-}"
  exit 0
fi
for a in "$@"; do printf '%s %s\n' "$(basename "$0")" "$a" >> "${NORVAK_VSCODE_RECORD:-/dev/null}"; done
