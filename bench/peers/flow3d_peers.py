#!/usr/bin/python3
"""flow3d against scikit-image's 3-D optical flow, on pairs made from a real MRI.

The fixed volume is the anatomical MRI in nibabel's test data (33x41x25), at
its own size and upsampled 3x on every axis (99x123x75, about 0.9 M voxels),
scaled to [0, 1]. Each is paired with a moving volume I2 = I1 o phi^-1 for
phi(x) = x + D(x), a known field D of about 1.5 voxels: phi is inverted at
every grid point by fixed-point iteration, so I2(x + D(x)) = I1(x) holds with
D exact. flow3d (in Octave, default options), optical_flow_tvl1 and
optical_flow_ilk (default options) each estimate D; the table gives the
end-point error |estimate - D| over the interior and the seconds of the call.
Each method runs once on the pair untimed, so that none pays for loading
code or for the first touch of its memory, then --repeat times (3); the
table gives the median seconds.

Run from the repository after building (see the README):
    taskset -c 11 /usr/bin/python3 bench/peers/flow3d_peers.py
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import nibabel
import numpy as np
from scipy import ndimage
from skimage.registration import optical_flow_ilk, optical_flow_tvl1

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
MRI = os.path.join(os.path.dirname(nibabel.__file__), "tests", "data", "anatomical.nii")


def load_mri(upsample):
    vol = np.asarray(nibabel.load(MRI).dataobj, dtype=np.float64)
    if upsample != 1:
        vol = ndimage.zoom(vol, upsample, order=3, mode="nearest")
    lo, hi = vol.min(), vol.max()
    return (vol - lo) / (hi - lo)


def field(shape, kind):
    """D(x) as a function of continuous positions (3, ...), in voxels.

    smooth: half a period over each extent; steep: wavelengths of 40 to 70
    voxels. Every component varies along the other two axes, with its own
    phases, so a swapped axis shows.
    """
    amp = 1.5
    if kind == "smooth":
        lam = [2.0 * n for n in shape]
    else:
        lam = [40.0, 55.0, 70.0]
    phase = [(0.3, 1.1), (1.7, 0.4), (2.5, 2.0)]

    def D(x):
        out = []
        for k in range(3):
            a, b = [j for j in range(3) if j != k]
            pa, pb = phase[k]
            out.append(amp * np.sin(2 * np.pi * x[a] / lam[a] + pa)
                       * np.cos(2 * np.pi * x[b] / lam[b] + pb))
        return np.stack(out)

    return D


def moving_volume(I1, D):
    """I2(y) = I1(x) with x + D(x) = y, solved for x at every grid point y."""
    y = np.indices(I1.shape, dtype=np.float64)
    x = y.copy()
    for _ in range(100):
        x_next = y - D(x)
        change = np.abs(x_next - x).max()
        x = x_next
        if change < 1e-10:
            break
    else:
        raise RuntimeError("the field is not invertible by fixed-point iteration")
    I2 = ndimage.map_coordinates(I1, x, order=3, mode="nearest")
    truth = D(np.indices(I1.shape, dtype=np.float64))
    return I2, truth


def interior(shape):
    """The central box, a tenth of each extent (at least 2 voxels) off every face."""
    sl = []
    for n in shape:
        m = max(2, int(round(0.1 * n)))
        sl.append(slice(m, n - m))
    return tuple(sl)


def epe(flow, truth, box):
    e = np.sqrt(((flow - truth) ** 2).sum(axis=0))[box]
    return float(e.mean()), float(np.median(e))


def run_flow3d(I1, I2, build, octave, options, warmup, repeat):
    """flow3d in Octave on the same pair; returns (flow (3, ...), seconds)."""
    with tempfile.TemporaryDirectory() as tmp:
        paths = [os.path.join(tmp, name) for name in ("I1.raw", "I2.raw", "uvw.raw", "t.txt")]
        for vol, path in zip((I1, I2), paths):
            vol.astype("<f4").ravel(order="F").tofile(path)
        args = ", ".join("'%s'" % p for p in paths)
        dims = "[%d %d %d]" % I1.shape
        cmd = [octave, "--norc", "--quiet", "--no-history", "--no-gui",
               "--path", os.path.join(build, "octave"), "--path", HERE,
               "--eval", "run_flow3d(%s, %s, %d, %d%s)" % (dims, args, warmup, repeat, options)]
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
        flow = np.fromfile(paths[2], dtype="<f4").reshape((3,) + I1.shape[::-1]).transpose(0, 3, 2, 1)
        with open(paths[3]) as f:
            seconds = float(f.read())
    return flow.astype(np.float64), seconds


def timed(warmup, repeat, fn, *args):
    if warmup:
        fn(*args)
    seconds = []
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn(*args)
        seconds.append(time.perf_counter() - t)
    return out, float(np.median(seconds))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "gcc-O2"),
                    help="build tree with octave/flow3d.m and the modules (default: build/gcc-O2)")
    ap.add_argument("--octave", default="octave-cli")
    ap.add_argument("--sizes", default="1,3", help="upsampling factors (default 1,3)")
    ap.add_argument("--fields", default="smooth,steep")
    ap.add_argument("--methods", default="flow3d,tvl1,ilk")
    ap.add_argument("--flow3d-options", default="",
                    help="extra Name, Value pairs for flow3d in M syntax, e.g. \"'alpha', 0.01\"")
    ap.add_argument("--repeat", type=int, default=3,
                    help="timed calls per method and pair; the median is shown (default 3)")
    ap.add_argument("--no-warmup", action="store_true",
                    help="time the first call of each method instead of the second")
    ap.add_argument("--save", metavar="DIR",
                    help="also write each pair and its true field as float32 files to DIR")
    a = ap.parse_args()

    rows = []
    for up in [int(s) for s in a.sizes.split(",")]:
        I1 = load_mri(up)
        box = interior(I1.shape)
        for kind in a.fields.split(","):
            I2, truth = moving_volume(I1, field(I1.shape, kind))
            f1, f2 = I1.astype(np.float32), I2.astype(np.float32)
            if a.save:
                os.makedirs(a.save, exist_ok=True)
                stem = os.path.join(a.save, "%s_%s_" % ("x".join(map(str, I1.shape)), kind))
                for name, arr in (("I1", f1), ("I2", f2), ("truth", np.moveaxis(truth, 0, -1).astype(np.float32))):
                    arr.ravel(order="F").astype("<f4").tofile(stem + name + ".raw")
            for method in a.methods.split(","):
                if method == "flow3d":
                    opts = ", " + a.flow3d_options if a.flow3d_options else ""
                    flow, sec = run_flow3d(f1, f2, a.build, a.octave, opts, not a.no_warmup, a.repeat)
                elif method == "tvl1":
                    flow, sec = timed(not a.no_warmup, a.repeat, optical_flow_tvl1, f1, f2)
                elif method == "ilk":
                    flow, sec = timed(not a.no_warmup, a.repeat, optical_flow_ilk, f1, f2)
                else:
                    sys.exit("unknown method " + method)
                mean, median = epe(np.asarray(flow, dtype=np.float64), truth, box)
                rows.append(("x".join(map(str, I1.shape)), kind, method, mean, median, sec))
                print("%-10s %-7s %-7s %8.3f %8.3f %8.2f" % rows[-1], file=sys.stderr, flush=True)

    print("| size | field | method | mean EPE | median EPE | seconds |")
    print("|---|---|---|---:|---:|---:|")
    for r in rows:
        print("| %s | %s | %s | %.3f | %.3f | %.2f |" % r)


if __name__ == "__main__":
    main()
