#!/bin/sh
# Stand-in browser for the end-to-end tests: `browser.sh URL`.
# Requests the authorization URL without following the redirect, takes the raw
# Location header (curl's %{redirect_url} would rewrite the custom scheme) and
# hands it to "$VANTOREL_BIN" as its only argument, in the background.
# Never prints the location: it carries the authorization code.
set -u

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: browser.sh URL" >&2
  exit 64
fi
if [ -z "${VANTOREL_BIN:-}" ]; then
  echo "browser.sh: VANTOREL_BIN is not set" >&2
  exit 65
fi

headers=$(curl --silent --show-error --max-time 20 --output /dev/null --dump-header - -- "$1") || {
  echo "browser.sh: the authorization request failed" >&2
  exit 66
}

location=$(printf '%s\n' "$headers" | tr -d '\r' | sed -n 's/^[Ll][Oo][Cc][Aa][Tt][Ii][Oo][Nn]:[[:space:]]*//p' | tail -n 1)
if [ -z "$location" ]; then
  status=$(printf '%s\n' "$headers" | head -n 1 | tr -d '\r')
  echo "browser.sh: no Location header in the authorization response ($status)" >&2
  exit 67
fi

"$VANTOREL_BIN" "$location" </dev/null &
exit 0
