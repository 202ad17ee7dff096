#!/usr/bin/env python3
"""Reads a running application's accessibility tree from outside, as a screen
reader does, and prints it as JSON.

    atspi_probe.py PID tree      every object: role, name, description, states, text, extents, path
    atspi_probe.py PID focused   the object that has the keyboard focus (null when none)
    atspi_probe.py PID focus NAME  gives the keyboard focus to the first showing object with that name or role
"""
import json
import sys

import pyatspi


def describe(node, path):
    states = node.getState()
    entry = {
        "path": path,
        "role": node.getRoleName(),
        "name": node.name or "",
        "description": node.description or "",
        "states": sorted(pyatspi.stateToString(s) for s in states.getStates()),
    }
    try:
        text = node.queryText()
        entry["text"] = text.getText(0, -1)
    except NotImplementedError:
        pass
    try:
        box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        entry["extents"] = [box.x, box.y, box.width, box.height]
    except NotImplementedError:
        pass
    return entry


def walk(node, path, out, objects, depth=0):
    if node is None or depth > 60:
        return
    out.append(describe(node, path))
    objects.append(node)
    for i in range(node.childCount):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        walk(child, path + [i], out, objects, depth + 1)


def application(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def main():
    pid, command = int(sys.argv[1]), sys.argv[2]
    app = application(pid)
    if app is None:
        print("null")
        return 3
    nodes = []
    objects = []
    walk(app, [], nodes, objects)
    if command == "tree":
        print(json.dumps(nodes))
    elif command == "focused":
        focused = [n for n in nodes if "focused" in n["states"]]
        print(json.dumps(focused[-1] if focused else None))
    elif command == "focus":
        for node, entry in zip(objects, nodes):
            if sys.argv[3] in (entry["name"], entry["role"]) and "showing" in entry["states"]:
                print(json.dumps(node.queryComponent().grabFocus()))
                return 0
        print("null")
        return 4
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
