#!/usr/bin/python3
"""Writes the pairs that bench/alignmeasure.m scores: the peer bench's pairs
(flow3d_peers.make_case) and a few it lacks, each as float32 files that
Octave reads.

Besides the peer bench's kinds (smooth, gain, moved, thick, contrast-smooth,
contrast-moved on nibabel's MRI upsampled 3x; head-smooth, head-moved,
head-thick, head-contrast-smooth, head-contrast-moved on ch2 at 1.5 mm; any
other kind of the peer bench by its name, e.g. steep, swirl, thick5,
head-thick5, head-moved-thick):

  anat1-smooth     nibabel's MRI at its own size (33x41x25), the smooth field
  lin3-smooth      the MRI upsampled 3x by trilinear interpolation (smooth
                   volumes), the smooth field of up to 1.5 voxels
  head-gain20      ch2 at 1.5 mm, the smooth field, a smooth gain of +-20% and
                   Gaussian noise of 0.03
  bet-smooth, bet-moved, bet-contrast-smooth, bet-contrast-moved
                   the same kinds as head-* on ch2bet.nii.gz (ch2 with scalp
                   and skull removed, mricron-data) at 1.5 mm
  head-still, head-contrast-still
                   ch2 at 1.5 mm not moved: the moving volume with Gaussian
                   noise of 0.03, or in the second contrast with noise of
                   0.02 (every field but the zero one is worse than no motion)
  bet075-contrast-smooth, bet075-contrast-moved
                   the same at 0.75 mm (242x290x242; the fields as long in
                   mm: up to 4 voxels)
  inia-contrast-smooth, inia-contrast-moved
                   another skull-stripped brain: inia19-t1-brain.nii.gz
                   (mricron-data: a macaque's brain, 0.5 mm, 80% of the
                   volume exactly 0) at 0.75 mm (112x137x85), the same kinds
                   (the fields up to 2 voxels)

Each pair NAME gives DIR/NAME.txt (its size, voxel size, whether its error is
in mm) and DIR/NAME_{I1,I2,truth,mask}.raw (column-major float32; truth is
(u, v, w) in voxels, the three fields one after the other; mask the scoring
voxels, 1 or 0).

    /usr/bin/python3 bench/alignpairs.py DIR [NAME ...]
"""

import os
import sys

import nibabel
import numpy as np
from scipy import ndimage

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers"))
import flow3d_peers as p  # noqa: E402

BET = "/usr/share/mricron/templates/ch2bet.nii.gz"
INIA = "/usr/share/mricron/templates/inia19-t1-brain.nii.gz"
BENCH = ("smooth", "gain", "moved", "thick", "contrast-smooth", "contrast-moved",
         "head-smooth", "head-moved", "head-thick", "head-contrast-smooth", "head-contrast-moved")
EXTRA = ("anat1-smooth", "lin3-smooth", "head-gain20",
         "bet-smooth", "bet-moved", "bet-contrast-smooth", "bet-contrast-moved",
         "head-still", "head-contrast-still", "bet075-contrast-smooth", "bet075-contrast-moved",
         "inia-contrast-smooth", "inia-contrast-moved")


def load_at(path, h, native=1.0):
    """A template of native mm voxels resampled to h mm as flow3d_peers.load_head
    does (smoothed against aliasing first where h > native), scaled to [0, 1]."""
    vol = np.asarray(nibabel.load(path).dataobj, dtype=np.float64)
    r = h / native
    if r > 1:
        vol = ndimage.gaussian_filter(vol, 0.5 * np.sqrt(r ** 2 - 1), mode="nearest")
    vol = ndimage.zoom(vol, 1 / r, order=1, mode="nearest", grid_mode=True)
    lo, hi = vol.min(), vol.max()
    return (vol - lo) / (hi - lo)


def second_contrast(I1):
    """flow3d_peers.second_contrast, with a background anchor of exactly 0 held
    at 0.001 (ch2bet at 0.75 mm is 0 outside the brain, and the map's points
    must increase); the same map wherever the anchor is above 0."""
    anchors = p.tissue_anchors
    def held(V):
        a = anchors(V)
        return (a[0] if a[0] is None or a[0] > 0 else 1e-3,) + tuple(a[1:])
    p.tissue_anchors = held
    try:
        return p.second_contrast(I1)
    finally:
        p.tissue_anchors = anchors


def head_scoring(I1, truth):
    grid = np.indices(I1.shape, dtype=np.float64)
    inside = np.all([(grid[d] + truth[d] >= 0) & (grid[d] + truth[d] <= I1.shape[d] - 1)
                     for d in range(3)], axis=0)
    return p.head_mask(I1) & inside


def make_extra(name, base):
    if name == "anat1-smooth":
        I1 = p.load_mri(1)
        I2, truth = p.make_pair(I1, "smooth")
        return I1, I2, truth, (2.0, 2.0, 2.0), None, False
    if name == "lin3-smooth":
        vol = np.asarray(nibabel.load(p.MRI).dataobj, dtype=np.float64)
        vol = ndimage.zoom(vol, 3, order=1, mode="nearest")
        I1 = (vol - vol.min()) / (vol.max() - vol.min())
        I2, truth = p.make_pair(I1, "smooth")
        return I1, I2, truth, (2 / 3, 2 / 3, 2 / 3), None, False
    if name == "head-gain20":
        I1 = p.load_head()
        I2, truth = p.moving_volume(I1, p.wavefield(I1.shape, [2.0 * n for n in I1.shape], 2.0))
        g = p.gain(I1.shape)
        I2 = I2 * (1 + (g - 1) * 0.20 / 0.15) + np.random.default_rng(29).normal(0.0, 0.03, I1.shape)
        return I1, I2, truth, (1.5, 1.5, 1.5), head_scoring(I1, truth), True
    if name in ("head-still", "head-contrast-still"):
        I1 = p.load_head()
        truth = np.zeros((3,) + I1.shape)
        if name == "head-still":
            I2 = I1 + np.random.default_rng(31).normal(0.0, 0.03, I1.shape)
        else:
            I2 = second_contrast(I1) + np.random.default_rng(23).normal(0.0, 0.02, I1.shape)
        return I1, I2, truth, (1.5, 1.5, 1.5), head_scoring(I1, truth), True
    if name.startswith("bet") or name.startswith("inia"):
        h = 0.75 if name.startswith("bet075-") or name.startswith("inia") else 1.5
        key = (name.split("-", 1)[0][:4], h)
        if key not in base:
            base[key] = load_at(INIA, h, 0.5) if name.startswith("inia") else load_at(BET, h)
        I1, sub = base[key], name.split("-", 1)[1]
        shape = I1.shape
        amp = 2.0 if name.startswith("inia") else 2.0 * 1.5 / h
        D = p.moved(shape, amp) if sub.endswith("moved") else p.wavefield(shape, [2.0 * n for n in shape], amp)
        if sub.startswith("contrast"):
            I2, truth = p.moving_volume(second_contrast(I1), D)
            I2 = I2 + np.random.default_rng(23).normal(0.0, 0.02, shape)
        else:
            I2, truth = p.moving_volume(I1, D)
        return I1, I2, truth, (h, h, h), head_scoring(I1, truth), True
    raise ValueError(name)


def interior_mask(shape):
    m = np.zeros(shape, dtype=bool)
    m[p.interior(shape)] = True
    return m


def main():
    out = sys.argv[1]
    names = sys.argv[2:] or list(BENCH + EXTRA)
    os.makedirs(out, exist_ok=True)
    base = {}
    for name in names:
        if name in BENCH + p.PAIRS + p.MOTION + p.HEAD:
            I1, I2, truth, spacing, mask, mm = p.make_case(name, base, 3)
        else:
            I1, I2, truth, spacing, mask, mm = make_extra(name, base)
        if mask is None:
            mask = interior_mask(I1.shape)
        stem = os.path.join(out, name)
        for what, arr in (("I1", I1), ("I2", I2), ("truth", truth), ("mask", mask)):
            if what == "truth":
                # (3, ...) -> u, v, w one after the other, each column-major.
                data = np.concatenate([np.asarray(c, dtype="<f4").ravel(order="F") for c in arr])
            else:
                data = np.asarray(arr, dtype="<f4").ravel(order="F")
            data.tofile(stem + "_" + what + ".raw")
        with open(stem + ".txt", "w") as f:
            f.write("%d %d %d\n%r %r %r\n%d\n" % (I1.shape + tuple(float(h) for h in spacing) + (int(mm),)))
        print(name, I1.shape, spacing, mm, flush=True)


if __name__ == "__main__":
    main()
