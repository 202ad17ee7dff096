#!/usr/bin/env bash
# qmllint over every QML file of the interface (the build's copies, which sit
# beside their generated qmldir and type information) and the QuickTest cases.
# Any warning fails.
#
# Qt 6.4's qmllint reports every id used inside a delegate or a Component as
# "unqualified" (it cannot yet be told that a component is bound to the file
# it is written in); those are shown as information, not counted.
set -euo pipefail
qmllint=$1 build_qml=$2 source=$3
qt_qml=$("$(dirname "$qmllint")/qtpaths6" --query QT_INSTALL_QML)
mapfile -t files < <(find "$build_qml/Vantorel" -name '*.qml' | sort; find "$source/tests/qml" -name '*.qml' | sort)
[ "${#files[@]}" -gt 40 ] || { echo "qmllint.sh: found only ${#files[@]} QML files under $build_qml" >&2; exit 1; }
out=$("$qmllint" --bare -I "$build_qml" -I "$qt_qml" --unqualified info "${files[@]}" 2>&1) || true
if grep -q '^Warning' <<<"$out"; then
  grep -A2 '^Warning' <<<"$out"
  echo "qmllint: $(grep -c '^Warning' <<<"$out") warnings" >&2
  exit 1
fi
echo "qmllint: ${#files[@]} files, no warnings"
