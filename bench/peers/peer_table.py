#!/usr/bin/python3
"""The README's peer table, from the results file of flow3d_peers.py.

Rows in the order of the pair kinds (each followed by its rows @3, @p95 and
@2mm%), every row at the largest size the file has for it; columns in the
order of the methods. A cell is the mean error and, on a pair's first row,
the seconds in brackets; '-' where the file has no entry, 'fails' where the
method failed. A method with no entry on any row has no column. Without --readme the table goes to the standard output; with
it, it replaces the lines between <!-- peer table --> and <!-- /peer table -->
in that file.

    /usr/bin/python3 bench/peers/peer_table.py --readme README.md
"""

import argparse
import fcntl
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flow3d_peers import KINDS, METHODS, RESULTS  # noqa: E402

BEGIN, END = "<!-- peer table -->", "<!-- /peer table -->"
SUFFIXES = ("", "@3", "@p95", "@2mm%")


def load(path):
    with open(path) as f:
        fcntl.flock(f, fcntl.LOCK_SH)
        return json.load(f)


def voxels(size):
    n = 1
    for s in size.split("x"):
        n *= int(s)
    return n


def cell(row, entry):
    if entry is None:
        return "-"
    if entry.get("fails"):
        return "fails"
    text = ("%.2f" if row.endswith("@2mm%") else "%.3f") % entry["value"]
    if "@" not in row and entry.get("seconds") is not None:
        text += " (%.1f)" % entry["seconds"]
    return text


def table(data):
    rows = []
    for kind in KINDS:
        for row in (kind + s for s in SUFFIXES):
            sizes = [size for size in data if row in data[size]]
            if sizes:
                rows.append((row, data[max(sizes, key=voxels)][row]))
    methods = [m for m in METHODS if any(m in entries for _, entries in rows)]
    lines = ["| pair | " + " | ".join(methods) + " |", "|---|" + "---:|" * len(methods)]
    for row, entries in rows:
        lines.append("| %s | %s |" % (row, " | ".join(cell(row, entries.get(m)) for m in methods)))
    return lines


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--results", default=RESULTS, help="default: bench/peers/results.json")
    ap.add_argument("--readme", metavar="FILE", help="replace the table between the markers in FILE")
    a = ap.parse_args()
    lines = table(load(a.results))
    if not a.readme:
        print("\n".join(lines))
        return
    with open(a.readme) as f:
        text = f.read().split("\n")
    try:
        begin, end = text.index(BEGIN), text.index(END)
    except ValueError:
        sys.exit("%s: no lines %s and %s" % (a.readme, BEGIN, END))
    if end < begin:
        sys.exit("%s: %s before %s" % (a.readme, END, BEGIN))
    with open(a.readme, "w") as f:
        f.write("\n".join(text[:begin + 1] + lines + text[end:]))


if __name__ == "__main__":
    main()
