#!/usr/bin/python3
"""Ways of registering a thick-slice scan on the grid of a fine one, on the mixed pairs.

The pairs are flow3d_peers.py's head-mixed, head-mixed5, mixed and mixed5: the
fixed scan of cubic voxels, the moving one made of slices t = 3 (5) times as
thick and brought onto the fixed grid by linear interpolation between the
slices' centres (0 beyond the outer ones), as flowresample does. Each way
prepares the pair here and runs flow3d (defaults, one call) on the fixed grid:

  plain       the pair as it is
  alike       the fixed scan averaged into the same slabs and brought back
              the same way: both scans through one slab grid
  gauss:G     the fixed scan smoothed across the slices by a Gaussian of G t
              voxels (scipy), the moving one as it is
  both:E      the moving scan smoothed by E t as well, the fixed one by
              sqrt(1/4 + E^2) t (the same profile, smoother)
  option      flow3d's 'thickness', [1 1 t]
Add ':mask' to any of them for 'mask', the fixed voxels inside the thick scan
(between its outer slices' centres). Scores as flow3d_peers.py's (mm: mean,
95th percentile, % beyond 2 mm). Run from the repository after building:

    taskset -c 3 /usr/bin/python3 bench/mixed_ways.py --ways plain,alike,gauss:0.5,option:mask
"""

import argparse
import os
import sys

import numpy as np
from scipy import ndimage

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "peers"))
import flow3d_peers as fp  # noqa: E402


def back_onto_grid(T, shape, t):
    """The thick scan T on the fine grid of shape, linear between its slices'
    centres, 0 beyond the outer ones (as make_case makes the mixed pairs)."""
    grid = np.indices(shape, dtype=np.float64)
    grid[2] = (grid[2] - (t - 1) / 2) / t
    W = ndimage.map_coordinates(T, grid, order=1, mode="constant", cval=0.0)
    W[(grid[2] < 0) | (grid[2] > T.shape[2] - 1)] = 0.0
    return W


def inside_mask(shape, t):
    """The M expression of the fixed voxels between the thick scan's outer centres."""
    k = shape[2] // t
    z = (np.arange(shape[2]) - (t - 1) / 2) / t
    inside = np.flatnonzero((z >= 0) & (z <= k - 1))
    lo, hi = inside[0], shape[2] - 1 - inside[-1]
    n1, n2 = shape[:2]
    return "cat(3, false(%d, %d, %d), true(%d, %d, %d), false(%d, %d, %d))" % (
        n1, n2, lo, n1, n2, len(inside), n1, n2, hi)


def prepare(way, I1, I2, t):
    """(fixed, moving, flow3d options) of a way."""
    name, _, arg = way.partition(":")
    opts = []
    if arg == "mask" or arg.endswith(":mask"):
        arg = arg[:-len("mask")].rstrip(":")
        opts.append("'mask', " + inside_mask(I1.shape, t))
    F, M = I1, I2
    if name == "alike":
        F = back_onto_grid(fp.slabs(I1, t), I1.shape, t)
    elif name == "gauss":
        F = ndimage.gaussian_filter1d(I1, float(arg) * t, axis=2, mode="nearest")
    elif name == "both":
        e = float(arg)
        F = ndimage.gaussian_filter1d(I1, np.sqrt(0.25 + e * e) * t, axis=2, mode="nearest")
        M = ndimage.gaussian_filter1d(I2, e * t, axis=2, mode="nearest")
    elif name == "option":
        opts.append("'thickness', [1 1 %d]" % t)
    elif name != "plain":
        sys.exit("unknown way " + way)
    return F, M, ", ".join(opts)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build", "gcc-O2"))
    ap.add_argument("--octave", default="octave-cli")
    ap.add_argument("--pairs", default="head-mixed,head-mixed5,mixed,mixed5")
    ap.add_argument("--ways", default="plain,alike,gauss:0.5,option,option:mask")
    a = ap.parse_args()
    a.flow3d_options = ""
    base = {}
    for kind in a.pairs.split(","):
        I1, I2, truth, spacing, mask, mm = fp.make_case(kind, base, 3)
        t = 5 if kind.endswith("5") else 3
        for way in a.ways.split(","):
            F, M, opts = prepare(way, I1, I2, t)
            flow, sec = fp.run_flow3d(F.astype(np.float32), M.astype(np.float32), a, False, 1, opts)
            sc = dict(fp.scores(flow, truth, kind, spacing, mask, mm))
            print("| %s | %s | %.3f | %.3f | %.2f | %.1f |" % (kind, way, sc[kind], sc[kind + "@p95"],
                                                            sc[kind + "@2mm%"], sec), flush=True)


if __name__ == "__main__":
    main()
