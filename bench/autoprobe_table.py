#!/usr/bin/python3
"""The lines of bench/autoprobe.m (with 'forced') as markdown: per pair the true
error of each forced term, the measure of the forced fields at full size, the
trial fields' measure on each level and edge scale, and the term each rule of
measure would take (in the order same, local, structure, a later one only
where better by the trial's margin), marked '!' where that term is more than
10% (and 0.01) worse than the better forced term.

    /usr/bin/python3 bench/autoprobe_table.py RESULTS.txt [...]
"""
import sys

TERMS = "slt"
NAMES = {"s": "same", "l": "local", "t": "structure"}


def taken(m, margin=0.001):
    k = 0
    for j in range(1, len(m)):
        if m[j] > m[k] + margin * abs(m[k]):
            k = j
    return k


def parse(line):
    parts = [p.strip() for p in line.split("|")]
    head = parts[0].split()
    row = {"pair": head[0], "auto": head[2], "measures": {}}
    for p in parts[1:]:
        t = p.split()
        if t[0] in ("forced", "final"):
            row[t[0]] = [float(x) for x in t[1:4]]
        elif t[0] == "probe":
            probe, nlev = int(t[1]), int(t[3])
        elif t[0].startswith("L"):
            q = int(t[0][1:])
            level = "probe" if q == probe else "full" if q == nlev else "probe+%d" % (q - probe)
            row["measures"][(level, t[1])] = [float(x) for x in t[2:5]]
    return row


def main(files):
    rows = {}
    for name in files:
        for line in open(name):
            if line.strip():
                r = parse(line)
                # The lines of a pair together: its measures, and the truths
                # and final measures of the last line that has them.
                have = rows.setdefault(r["pair"], {"pair": r["pair"], "measures": {}})
                have["measures"].update(r["measures"])
                for key in ("forced", "final"):
                    if key in r and not any(x != x for x in r[key]):
                        have[key] = r[key]
    rows = list(rows.values())
    rules = []
    for r in rows:
        for k in r["measures"]:
            if k not in rules:
                rules.append(k)
    misses = {k: [] for k in rules + ["final"]}
    print("| pair | truth same / local / structure | final fields, full size | trial at probe (e1) | "
          "trial at full size (e1) | " + " | ".join("%s %s" % k for k in rules) + " | final |")
    print("|" + "---|" * (6 + len(rules)))
    for r in rows:
        f = r["forced"]
        best = min(f)
        ok = [x <= max(1.1 * best, best + 0.01) for x in f]

        def mark(k, key):
            if not ok[k]:
                misses[key].append(r["pair"])
            return NAMES[TERMS[k]][:2] + ("" if ok[k] else "!")

        cells = []
        m = r["measures"]
        full = "full" if ("full", "e1.0") in m else "probe"
        for k in rules:
            # A small pair whose probe is its finest level: its probe's measure serves.
            key = k if k in m else ("probe", k[1])
            cells.append(mark(taken(m[key]), k))
        final = r.get("final", [float("nan")] * 3)
        cells.append(mark(taken(final), "final") if "final" in r else "-")
        fmt = lambda v: " / ".join("%.4f" % x for x in v)
        print("| %s | %s | %s | %s | %s | %s |" % (
            r["pair"], fmt(f), fmt(final), fmt(m[("probe", "e1.0")]), fmt(m[(full, "e1.0")]),
            " | ".join(cells)))
    print()
    for k in rules + ["final"]:
        label = "%s %s" % k if isinstance(k, tuple) else "final fields"
        print("- %s: %d misses (%s)" % (label, len(misses[k]), ", ".join(misses[k]) or "none"))


if __name__ == "__main__":
    main(sys.argv[1:])
