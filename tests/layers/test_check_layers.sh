#!/usr/bin/env bash
# scripts/check-layers passes on the tree and fails once an upward include is added.
set -euo pipefail
root=$1
"$root/scripts/check-layers" "$root/src" >/dev/null

copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
cp -r "$root/src" "$copy/src"
# The platform layer reaching up into the conversation layer.
echo '#include "conversation/chat_store.h"' >>"$copy/src/platform/clock.h"
if output=$("$root/scripts/check-layers" "$copy/src" 2>&1); then
  echo "check-layers accepted an upward include" >&2
  exit 1
fi
grep -q 'platform/clock.h: includes "conversation/chat_store.h"' <<<"$output" || {
  echo "check-layers did not name the offending include: $output" >&2
  exit 1
}
# A sideways include between the two middle layers fails too.
cp "$root/src/platform/clock.h" "$copy/src/platform/clock.h"
echo '#include "peec/peec_endpoint.h"' >>"$copy/src/providers/llm_provider.h"
if "$root/scripts/check-layers" "$copy/src" >/dev/null 2>&1; then
  echo "check-layers accepted a sideways include" >&2
  exit 1
fi
echo "check-layers: ok"
