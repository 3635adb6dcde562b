#!/usr/bin/python3
"""elastix by mutual information (an affine stage, then the B-spline one, as
flow3d_peers.py's elastix-affine-mi) on pairs written by bench/alignpairs.py:
the mean end-point error over the pair's scoring voxels (in mm where the pair
says so) and the seconds of the registration, one line a pair.

    /usr/bin/python3 bench/alignelastix.py DIR NAME ...
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers"))
import flow3d_peers as p  # noqa: E402


def read(folder, name):
    with open(os.path.join(folder, name + ".txt")) as f:
        meta = f.read().split()
    n = tuple(int(v) for v in meta[:3])
    h = tuple(float(v) for v in meta[3:6])
    mm = meta[6] != "0"
    vol = lambda what, k=1: np.fromfile(os.path.join(folder, "%s_%s.raw" % (name, what)), dtype="<f4")
    I1 = vol("I1").reshape(n, order="F")
    I2 = vol("I2").reshape(n, order="F")
    truth = vol("truth").reshape((3,) + n[::-1]).transpose(0, 3, 2, 1)
    mask = vol("mask").reshape(n, order="F") != 0
    return I1, I2, truth.astype(np.float64), mask, h, mm


def main():
    folder = sys.argv[1]
    for name in sys.argv[2:]:
        I1, I2, truth, mask, h, mm = read(folder, name)
        seconds = []
        flow = p.elastix_flow(p.ELASTIX["elastix-affine-mi"])(I1, I2, seconds, h)
        scale = np.asarray(h if mm else (1.0, 1.0, 1.0)).reshape(3, 1, 1, 1)
        e = np.sqrt((((flow - truth) * scale) ** 2).sum(axis=0))[mask]
        print("%s elastix-affine-mi: EPE %.4f (p95 %.3f, >2mm %.2f%%), %.1f s"
              % (name, e.mean(), np.percentile(e, 95), 100 * np.mean(e > 2), seconds[0]), flush=True)


if __name__ == "__main__":
    main()
