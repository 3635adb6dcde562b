#!/usr/bin/python3
"""flow3d against the 3-D registration methods in use, on pairs made from a real MRI.

The fixed volume is the anatomical MRI in nibabel's test data (33x41x25),
upsampled 3x on every axis (99x123x75, about 0.9 M voxels; --sizes 1 keeps
its own size), scaled to [0, 1]. Each pair moves it by a known field D:
the moving volume is I2 = I1 o phi^-1 for phi(x) = x + D(x), phi inverted at
every grid point by fixed-point iteration, so I2(x + D(x)) = I1(x) holds with
D exact. The pairs:

  smooth   half a period over each extent, up to 1.5 voxels per component
  steep    wavelengths of 40 to 70 voxels, up to 1.5 voxels per component
  swirl    a rotation about an axis along the slices whose angle falls off
           with the distance from it, up to about 5 voxels, and an axial
           component
  gain     the smooth field, and the moving volume multiplied by a smooth
           gain of up to +-15% with Gaussian noise of 0.02 added (the
           intensities span [0, 1])
  sliding  two half-volumes, split by an oblique plane, sliding past each
           other along it by +-1.5 voxels, with a smooth tangential part;
           scored over the interior and (row "sliding@3") over the voxels
           within 3 voxels of the plane
  moved    the head moved between sessions: 10 degrees about an oblique
           axis, a shift of 5.5% of the extents, and the smooth field
  thick    slices 3 times as thick as the rows and columns, each the mean of
           the thin slices it covers, in both volumes; the smooth field, true
           at the centre of each thick slice
  thick-steep  the same slices with the steep pair's field
  thick5, thick5-steep, thick2, thick2-steep  the same with slices 5 (2)
           times as thick
  mixed, mixed5  a scan of slices 3 (5) times as thick registered to one
           of cubic voxels, as head-mixed and head-mixed5 below

head-smooth, head-moved, head-thick, head-thick-steep, head-thick5,
head-thick5-steep, head-thick2 and head-thick2-steep are the same kinds
(their fields up to 2 voxels) on mricron-data's whole-head T1 ch2.nii.gz reduced to 1.5 mm (121x145x121),
scored over the head where the points stay inside. head-moved-thick and
head-moved-thick5 are head-moved's motion (the head moved and the smooth
field) seen through slices 3 and 5 times as thick. head-mixed and
head-mixed5 register a thick-slice scan to a scan of cubic voxels: the fixed
volume is the head at 1.5 mm, the moving one the head moved by the smooth
field and made of slices 3 (5) times as thick as head-thick's (head-thick5's),
then brought back onto the fixed grid by trilinear interpolation (as
flowresample does through the two headers: 0 outside the outer slices'
centres); the field is on the fixed grid, in its voxels. The pairs moved,
thick*, mixed* and head-* are scored in millimetres, with their 95th percentile
(row "@p95") and the percent of voxels more than 2 mm off ("@2mm%"); flow3d
and elastix are told the voxel size of the thick pairs.

contrast-smooth, contrast-moved (nibabel's MRI) and head-contrast-smooth,
head-contrast-moved (ch2) are smooth, moved, head-smooth and head-moved with the
moving volume in a second contrast, T2-like (second_contrast: the T1 mapped
before it is moved, Gaussian noise of 0.02 after); scored as the head pairs,
over the head in millimetres.

Methods (--methods; each but none is first checked on a pure translation of the MRI
upsampled 2x, so that a sign or axis-order slip stops the run):

  none       the zero field, the error of taking no motion
  flow3d     in Octave, default options (--flow3d-options adds some)
  flow3d-same, flow3d-local  the same with 'intensity', 'same' or 'local'
             (the default, 'auto', takes one of the two)
  flow3d-structure  the same with 'intensity', 'structure', for two contrasts
  flow3d-slabs  on the mixed pairs only: flow3d on the thick
             scan's grid (the fixed scan averaged into slabs as the thick one
             was, the moving one read at its slices' centres, 'spacing' told),
             the field carried to the fixed grid linearly across the slices
  flow3d-thickness  on the mixed pairs only: flow3d on the fixed grid told
             the thick scan's slices ('thickness', [1 1 t]) and, as 'mask',
             the fixed grid's voxels that lie inside the thick scan (between
             its outer slices' centres: flowresample of ones, above 0)
  tvl1, ilk  scikit-image's optical_flow_tvl1 and optical_flow_ilk, defaults
  syn-cc     DIPY's SymmetricDiffeomorphicRegistration with CCMetric(3),
             level_iters [100, 100, 25] (its default)
  syn-ssd    the same with SSDMetric(3)
  elastix-ms elastix, B-spline transform, AdvancedMeanSquares
             (bench/peers/elastix_bspline_ms.txt), field by transformix
  elastix-mi the same with AdvancedMattesMutualInformation
             (bench/peers/elastix_bspline_mi.txt)
  elastix-affine  an affine stage (bench/peers/elastix_affine_ms.txt), then
             the B-spline one by mean squares, as users run it for two
             sessions of one head
  elastix-affine-mi  both stages by mutual information
             (bench/peers/elastix_affine_mi.txt, then elastix_bspline_mi.txt),
             as users run it for two contrasts
  demons     ITK's diffeomorphic demons through plastimatch, three stages
             (4, 2, 1 voxels) of 50 iterations

The table gives the mean end-point error |estimate - D| over the interior (a
tenth of each extent off every face) and, in brackets, the seconds of one
call (the median of --repeat calls, after an untimed one unless --no-warmup;
for elastix the registration alone, not transformix). A method that fails on
a pair (an error of its own) gets "fails" there and the run goes on.

Every score is merged into bench/peers/results.json (--results) as it is
measured: {size: {row: {method: {value, seconds, date, source, ...}}}}, under a
lock, so runs split by --pairs and --methods can share it. peer_table.py
writes the README's table from that file; run_all.sh runs every cell over
several cores.

Run from the repository after building (see the README), on one core:
    taskset -c 3 /usr/bin/python3 bench/peers/flow3d_peers.py
"""

import argparse
import datetime
import fcntl
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

import nibabel
import numpy as np
from scipy import ndimage

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
MRI = os.path.join(os.path.dirname(nibabel.__file__), "tests", "data", "anatomical.nii")
PAIRS = ("smooth", "steep", "swirl", "gain", "sliding")
METHODS = ("none", "flow3d", "flow3d-same", "flow3d-local", "flow3d-structure", "flow3d-slabs", "flow3d-thickness",
           "tvl1", "ilk",
           "syn-cc", "syn-ssd", "elastix-ms", "elastix-mi", "elastix-affine", "elastix-affine-mi", "demons")
# The peers run on one thread (ITK's programs take their count from here).
os.environ.setdefault("ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS", "1")


def load_mri(upsample):
    vol = np.asarray(nibabel.load(MRI).dataobj, dtype=np.float64)
    if upsample != 1:
        vol = ndimage.zoom(vol, upsample, order=3, mode="nearest")
    lo, hi = vol.min(), vol.max()
    return (vol - lo) / (hi - lo)


def wavefield(shape, lam, amp=1.5):
    """Each component a product of waves along the other two axes, with its
    own phases, so a swapped axis shows."""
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


def swirl(shape):
    """A rotation in the plane of rows and columns about an axis through the
    centre along the slices; its angle falls off as a Gaussian of the distance
    from the axis (width s) and varies along it. Largest displacement about 5
    voxels at the full size. An axial component of up to 0.8 voxels varies with
    the distance from the axis."""
    c = [(n - 1) / 2 + 0.3 for n in shape]
    s = 0.3 * min(shape[0], shape[1])
    theta0 = 5.0 / (s * np.exp(-0.5))

    def D(x):
        p, q = x[0] - c[0], x[1] - c[1]
        rho2 = p * p + q * q
        theta = theta0 * np.exp(-rho2 / (2 * s * s)) * (0.8 + 0.2 * np.cos(2 * np.pi * x[2] / shape[2]))
        ct, st = np.cos(theta), np.sin(theta)
        axial = 0.8 * np.cos(np.sqrt(rho2) / s + 0.5)
        return np.stack([ct * p - st * q - p, st * p + ct * q - q, axial])

    return D


def plane(shape):
    """The sliding plane: unit normal n through the point c (off the grid
    points, so no voxel lies on it), and two unit tangents."""
    n = np.array([1.0, 0.45, 0.3])
    n /= np.linalg.norm(n)
    t1 = np.cross(n, [0.0, 0.0, 1.0])
    t1 /= np.linalg.norm(t1)
    t2 = np.cross(n, t1)
    c = np.array([(m - 1) / 2 + 0.37 for m in shape])
    return n, c, t1, t2


def signed_distance(shape, x):
    n, c, _, _ = plane(shape)
    return sum(n[k] * (x[k] - c[k]) for k in range(3))


def sliding(shape):
    """+-1.5 voxels along t1 on either side of the plane, and a smooth part
    along t2 that varies along t1. D stays in the plane, so the side of a
    point never changes under phi and the inversion converges."""
    _, _, t1, t2 = plane(shape)

    def D(x):
        side = np.sign(signed_distance(shape, x))
        along = sum(t1[k] * x[k] for k in range(3))
        a = 1.5 * side
        b = 0.6 * np.sin(2 * np.pi * along / (1.2 * max(shape)) + 0.7)
        return np.stack([a * t1[k] + b * t2[k] for k in range(3)])

    return D


def gain(shape):
    """A smooth multiplicative gain of up to +-15%."""
    y = np.indices(shape, dtype=np.float64)
    g = (np.sin(2 * np.pi * y[0] / (1.4 * shape[0]) + 0.5)
         * np.cos(2 * np.pi * y[1] / (1.2 * shape[1]) + 0.3)
         * np.cos(2 * np.pi * y[2] / (1.6 * shape[2]) + 1.0))
    return 1 + 0.15 * g / np.abs(g).max()


def field(shape, kind):
    """D(x) for a pair, as a function of continuous positions (3, ...)."""
    if kind in ("smooth", "gain"):
        return wavefield(shape, [2.0 * n for n in shape])
    if kind == "steep":
        return wavefield(shape, [40.0, 55.0, 70.0])
    if kind == "swirl":
        return swirl(shape)
    if kind == "sliding":
        return sliding(shape)
    raise ValueError(kind)


def moving_volume(I1, D):
    """I2(y) = I1(x) with x + D(x) = y, solved for x at every grid point y."""
    y = np.indices(I1.shape, dtype=np.float64)
    x = y.copy()
    for _ in range(300):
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


def make_pair(I1, kind):
    I2, truth = moving_volume(I1, field(I1.shape, kind))
    if kind == "gain":
        rng = np.random.default_rng(17)
        I2 = I2 * gain(I1.shape) + rng.normal(0.0, 0.02, I1.shape)
    return I2, truth


CH2 = "/usr/share/mricron/templates/ch2.nii.gz"
# The pairs of whole-head motion: on nibabel's anatomy (as the pairs above)
# and, prefixed head-, on mricron-data's whole-head T1 at 1.5 mm.
MOTION = ("moved", "thick", "thick-steep", "thick5", "thick5-steep", "thick2", "thick2-steep", "mixed", "mixed5")
HEAD = ("head-smooth", "head-moved", "head-thick", "head-thick-steep", "head-thick5", "head-thick5-steep",
        "head-thick2", "head-thick2-steep", "head-moved-thick", "head-moved-thick5", "head-mixed", "head-mixed5")
# The moving volume in a second contrast (second_contrast), on both anatomies.
CONTRAST = ("contrast-smooth", "contrast-moved", "head-contrast-smooth", "head-contrast-moved")
KINDS = PAIRS + MOTION + HEAD + CONTRAST


def load_head():
    """ch2.nii.gz (181x217x181 at 1 mm) reduced to 1.5 mm (121x145x121),
    smoothed against aliasing first, scaled to [0, 1]."""
    if not os.path.exists(CH2):
        sys.exit("%s is missing (Debian package mricron-data)" % CH2)
    vol = np.asarray(nibabel.load(CH2).dataobj, dtype=np.float64)
    vol = ndimage.gaussian_filter(vol, 0.5 * np.sqrt(1.5 ** 2 - 1), mode="nearest")
    vol = ndimage.zoom(vol, 1 / 1.5, order=1, mode="nearest", grid_mode=True)
    lo, hi = vol.min(), vol.max()
    return (vol - lo) / (hi - lo)


def rotation(axis, degrees):
    k = np.asarray(axis, dtype=np.float64)
    k /= np.linalg.norm(k)
    t = np.radians(degrees)
    K = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    return np.eye(3) + np.sin(t) * K + (1 - np.cos(t)) * K @ K


def moved(shape, amp):
    """The head moved between sessions: 10 degrees about an oblique axis
    through a point near the centre, a translation of about 5.5% of the extents
    (1.1 cm on the 1.5 mm head), and the smooth field of amplitude amp."""
    R = rotation([1.0, 0.6, 0.4], 10.0)
    c = np.array([(n - 1) / 2 + 0.3 for n in shape])
    t = np.array([0.035, -0.03, 0.035]) * np.array(shape, dtype=np.float64)
    S = wavefield(shape, [2.0 * n for n in shape], amp)

    def D(x):
        p = x - c.reshape(3, *([1] * (x.ndim - 1)))
        rigid = np.tensordot(R - np.eye(3), p, axes=1) + t.reshape(3, *([1] * (x.ndim - 1)))
        return rigid + S(x)

    return D


def head_mask(I1):
    """The head: the smoothed volume above a tenth of the range, holes filled."""
    return ndimage.binary_fill_holes(ndimage.gaussian_filter(I1, 1.0) > 0.1)


def kmeans_1d(v, centres, rounds=100):
    """Lloyd's iterations on the values v from the given centres; the centres, ascending."""
    c = np.sort(np.asarray(centres, dtype=np.float64))
    for _ in range(rounds):
        cut = (c[1:] + c[:-1]) / 2
        label = np.searchsorted(cut, v)
        c_next = np.array([v[label == k].mean() for k in range(len(c))])
        if np.allclose(c_next, c, atol=1e-9, rtol=0):
            break
        c = c_next
    return c


def tissue_anchors(I1):
    """The T1 intensities (background, csf, grey, white, fat) of a volume
    scaled to [0, 1]. background: the 99th percentile outside the head
    (head_mask), None where the head fills all but 5% of the volume (the
    cropped MRI has no background). csf, grey and white: three classes by 1-D
    k-means over the head below its 98th percentile and above the background
    (from the 10th, 50th and 90th percentiles); the dark class holds CSF and
    its partial volumes. fat: as far above white as twice white's step over
    grey, since the bright tail of fat, scalp and vessels is too small a class
    for k-means to find on the cropped MRI."""
    head = head_mask(I1)
    background = float(np.percentile(I1[~head], 99)) if np.mean(~head) > 0.05 else None
    v = I1[head]
    v = v[(v < np.percentile(v, 98)) & (v > (background or 0.0))]
    csf, grey, white = kmeans_1d(v, np.percentile(v, [10, 50, 90]))
    return background, csf, grey, white, white + 2 * (white - grey)


def second_contrast(I1):
    """I1 (T1-weighted, in [0, 1]) as a T2-weighted scan of the same head would
    show it: a smooth map of the T1 intensity, not monotone, through points at
    the tissues' T1 intensities (tissue_anchors): background -> 0.05 (and 0 ->
    0), a third of the way from the background to CSF -> 0.9, CSF -> 1, grey
    matter -> 0.6, white matter -> 0.35, fat -> 0.8, 1 -> 0.85 (without a
    background, 0 -> 0.95: the darkest voxels are CSF), interpolated by
    piecewise cubic Hermite polynomials (C1, no overshoot between the points).
    So CSF is bright, white matter darker than grey, fat and scalp apart from
    both, the background and the skull dark. The pairs add Gaussian noise of
    0.02 to the moved volume."""
    from scipy.interpolate import PchipInterpolator
    background, csf, grey, white, fat = tissue_anchors(I1)
    top = [(csf, 1.0), (grey, 0.6), (white, 0.35), (min(fat, 0.5 * (white + 1)), 0.8), (1.0, 0.85)]
    if background is None:
        points = [(0.0, 0.95)] + top
    else:
        points = [(0.0, 0.0), (background, 0.05), (background + (csf - background) / 3, 0.9)] + top
    x, y = zip(*points)
    return PchipInterpolator(x, y)(np.clip(I1, 0, 1))


def make_case(kind, base, up):
    """(I1, I2, truth in voxels, spacing in mm, scoring mask or None for the
    interior, error in mm) for a pair kind. base caches the volumes."""
    if kind.startswith("head-"):
        if "head" not in base:
            base["head"] = load_head()
        I1, h, amp, sub = base["head"], 1.5, 2.0, kind[5:]
    else:
        if up not in base:
            base[up] = load_mri(up)
        I1, h, amp, sub = base[up], 2.0 / up, 1.5, kind
    shape = I1.shape
    if sub == "smooth" and kind != sub:
        # Up to 3 mm on the head.
        I2, truth = moving_volume(I1, wavefield(shape, [2.0 * n for n in shape], amp))
        mask = None
        spacing = (h, h, h)
    elif sub in PAIRS:
        I2, truth = make_pair(I1, sub)
        mask = None
        spacing = (h, h, h)
    elif sub == "moved":
        I2, truth = moving_volume(I1, moved(shape, amp))
        spacing = (h, h, h)
        mask = None
    elif sub in ("contrast-smooth", "contrast-moved"):
        # The T1 mapped to the second contrast before it is moved, so the field
        # is the same; the noise of the second scan after (2% of the range).
        D = wavefield(shape, [2.0 * n for n in shape], amp) if sub == "contrast-smooth" else moved(shape, amp)
        I2, truth = moving_volume(second_contrast(I1), D)
        I2 = I2 + np.random.default_rng(23).normal(0.0, 0.02, shape)
        spacing = (h, h, h)
        mask = None
    elif re.fullmatch(r"(moved-)?thick[25]?(-steep)?", sub):
        # Slices t = 3 (or 2, 5) times as thick as the in-plane voxels, each the
        # mean of the t thin ones it covers, in both volumes; the true field is
        # taken at the centre of the thick slice, its third component in thick
        # voxels. The smooth field, or the steep pair's (wavelengths of 40 to
        # 70 thin voxels).
        # head-moved-thick*: head-moved's motion through the same slices.
        slices = sub[6:] if sub.startswith("moved-") else sub
        t = int(slices[5]) if slices[5:6].isdigit() else 3
        lam = [2.0 * n for n in shape] if not slices.endswith("-steep") else [40.0, 55.0, 70.0]
        D = moved(shape, amp) if slices != sub else wavefield(shape, lam, amp)
        I2, _ = moving_volume(I1, D)
        I1, I2 = slabs(I1, t), slabs(I2, t)
        # The thick slice k (0-based) is centred on the thin position t k + (t - 1) / 2.
        centres = np.indices(I1.shape, dtype=np.float64)
        centres[2] = t * centres[2] + (t - 1) / 2
        truth = D(centres) / np.array([1.0, 1.0, t]).reshape(3, 1, 1, 1)
        spacing = (h, h, t * h)
        mask = None
    elif sub in ("mixed", "mixed5"):
        # The moving scan of thick slices (as thick's), brought back onto the
        # fixed grid of cubic voxels by trilinear interpolation between the
        # thick slices' centres; the truth is the field on the fixed grid.
        t = 5 if sub == "mixed5" else 3
        I2, truth = moving_volume(I1, wavefield(shape, [2.0 * n for n in shape], amp))
        T = slabs(I2, t)
        grid = np.indices(shape, dtype=np.float64)
        # Thin slice z (0-based) lies at (z - (t - 1) / 2) / t in thick slices.
        grid[2] = (grid[2] - (t - 1) / 2) / t
        I2 = ndimage.map_coordinates(T, grid, order=1, mode="constant", cval=0.0)
        outside = (grid[2] < 0) | (grid[2] > T.shape[2] - 1)
        I2[outside] = 0.0
        spacing = (h, h, h)
        mask = None
    else:
        raise ValueError(kind)
    if kind.startswith("head-") or sub in CONTRAST:
        # Over the head, where the points stay inside the moving volume.
        grid = np.indices(I1.shape, dtype=np.float64)
        inside = np.all([(grid[d] + truth[d] >= 0) & (grid[d] + truth[d] <= I1.shape[d] - 1)
                         for d in range(3)], axis=0)
        mask = head_mask(I1) & inside
    return I1, I2, truth, spacing, mask, kind.startswith("head-") or sub in MOTION + CONTRAST


def slabs(V, t):
    """V with its slices averaged t at a time (the last ones left over dropped)."""
    k = V.shape[2] // t
    return V[:, :, :t * k].reshape(V.shape[0], V.shape[1], k, t).mean(axis=3)


def interior(shape):
    """The central box, a tenth of each extent (at least 2 voxels) off every face."""
    sl = []
    for n in shape:
        m = max(2, int(round(0.1 * n)))
        sl.append(slice(m, n - m))
    return tuple(sl)


def scores(flow, truth, kind, spacing=(1.0, 1.0, 1.0), mask=None, mm=False):
    """(row name, value) pairs: the mean EPE over the interior (or the mask),
    near the plane for sliding; in mm with its 95th percentile and the percent
    of voxels more than 2 mm off where mm is set."""
    box = interior(truth.shape[1:]) if mask is None else mask
    h = np.asarray(spacing, dtype=np.float64).reshape(3, *([1] * (truth.ndim - 1))) if mm else 1.0
    e = np.sqrt((((flow - truth) * h) ** 2).sum(axis=0))[box]
    out = [(kind, float(e.mean()))]
    if mm:
        # A method that failed (NaN) gets no score on any row.
        out.append((kind + "@p95", float(np.percentile(e, 95))))
        out.append((kind + "@2mm%", float(100 * np.mean(e > 2)) if np.all(np.isfinite(e)) else float("nan")))
    if kind == "sliding":
        dist = np.abs(signed_distance(truth.shape[1:], np.indices(truth.shape[1:], dtype=np.float64)))[box]
        out.append(("sliding@3", float(e[dist <= 3].mean())))
    return out


# --- the methods: each returns the flow (3, ...) with I2(x + flow(x)) = I1(x)

def run_flow3d(I1, I2, a, warmup, repeat, extra=""):
    """flow3d in Octave on the same pair; returns (flow (3, ...), seconds)."""
    with tempfile.TemporaryDirectory() as tmp:
        paths = [os.path.join(tmp, name) for name in ("I1.raw", "I2.raw", "uvw.raw", "t.txt")]
        for vol, path in zip((I1, I2), paths):
            vol.astype("<f4").ravel(order="F").tofile(path)
        args = ", ".join("'%s'" % p for p in paths)
        dims = "[%d %d %d]" % I1.shape
        opts = "".join(", " + o for o in (extra, a.flow3d_options) if o)
        cmd = [a.octave, "--norc", "--quiet", "--no-history", "--no-gui",
               "--path", os.path.join(a.build, "octave"), "--path", HERE,
               "--eval", "run_flow3d(%s, %s, %d, %d%s)" % (dims, args, warmup, repeat, opts)]
        run = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if run.returncode != 0:
            # Octave's message (flow3d's identifier and text) as the failure.
            sys.stderr.write(run.stderr)
            lines = [line for line in run.stderr.splitlines() if line.startswith("error: ")]
            raise RuntimeError(lines[0][7:] if lines else "octave exited with %d" % run.returncode)
        flow = np.fromfile(paths[2], dtype="<f4").reshape((3,) + I1.shape[::-1]).transpose(0, 3, 2, 1)
        with open(paths[3]) as f:
            seconds = float(f.read())
    return flow.astype(np.float64), seconds


def slabs_flow(I1, I2, kind, a, warmup, repeat):
    """flow3d-slabs on a mixed pair: (flow on I1's grid, seconds)."""
    t = 5 if kind.endswith("5") else 3
    h = 1.5
    A = slabs(I1, t)
    k = A.shape[2]
    # The thick slice j lies on the thin slice t j + (t - 1) / 2 (a node for odd t).
    B = np.asarray(I2)[:, :, (t - 1) // 2:t * k:t]
    flow, sec = run_flow3d(A.astype(np.float32), B.astype(np.float32), a, warmup, repeat,
                           "'spacing', [%r %r %r]" % (h, h, t * h))
    flow[2] *= t
    z = np.clip((np.arange(I1.shape[2]) - (t - 1) / 2) / t, 0, k - 1)
    lo = np.minimum(np.floor(z).astype(int), k - 2)
    f = (z - lo).reshape(1, 1, 1, -1)
    return (1 - f) * flow[:, :, :, lo] + f * flow[:, :, :, lo + 1], sec


def thickness_flow(I1, I2, kind, a, warmup, repeat):
    """flow3d-thickness on a mixed pair: (flow on I1's grid, seconds)."""
    t = 5 if kind.endswith("5") else 3
    k = I1.shape[2] // t
    # The fixed slices between the thick scan's outer centres, (t - 1) / 2
    # and t (k - 1) + (t - 1) / 2 (0-based), where flowresample reads it.
    z = (np.arange(I1.shape[2]) - (t - 1) / 2) / t
    inside = np.flatnonzero((z >= 0) & (z <= k - 1))
    lo, hi = inside[0], I1.shape[2] - 1 - inside[-1]
    n1, n2 = I1.shape[:2]
    mask = "cat(3, false(%d, %d, %d), true(%d, %d, %d), false(%d, %d, %d))" % (
        n1, n2, lo, n1, n2, len(inside), n1, n2, hi)
    return run_flow3d(I1, I2, a, warmup, repeat, "'thickness', [1 1 %d], 'mask', %s" % (t, mask))


def timed(warmup, repeat, fn, *args):
    if warmup:
        fn(*args)
    seconds = []
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn(*args)
        seconds.append(time.perf_counter() - t)
    return out, float(np.median(seconds))


def skimage_flow(name):
    from skimage.registration import optical_flow_ilk, optical_flow_tvl1
    fn = optical_flow_tvl1 if name == "tvl1" else optical_flow_ilk
    return lambda I1, I2: fn(I1, I2)


def syn_flow(metric):
    from dipy.align.imwarp import SymmetricDiffeomorphicRegistration
    from dipy.align.metrics import CCMetric, SSDMetric

    def fn(I1, I2):
        m = CCMetric(3) if metric == "cc" else SSDMetric(3)
        sdr = SymmetricDiffeomorphicRegistration(m, level_iters=[100, 100, 25])
        mapping = sdr.optimize(I1.astype(np.float64), I2.astype(np.float64))
        # With identity grid-to-world matrices the forward field is in voxels:
        # the warped moving volume is I2(x + forward(x)).
        return np.moveaxis(np.asarray(mapping.get_forward_field(), dtype=np.float64), -1, 0)

    return fn


def write_mha(path, vol, spacing=(1.0, 1.0, 1.0)):
    """A MetaImage of the given spacing and origin 0; its x axis is the array's first."""
    header = ("ObjectType = Image\nNDims = 3\nDimSize = %d %d %d\n"
              "ElementSpacing = %r %r %r\nOffset = 0 0 0\n"
              "TransformMatrix = 1 0 0 0 1 0 0 0 1\n"
              "ElementType = MET_FLOAT\nElementByteOrderMSB = False\n"
              "ElementDataFile = LOCAL\n" % (vol.shape + tuple(float(h) for h in spacing)))
    with open(path, "wb") as f:
        f.write(header.encode())
        f.write(np.asarray(vol, dtype="<f4").ravel(order="F").tobytes())


def read_mha_field(path):
    """A 3-vector MetaImage field (.mha, or .mhd with its data file) as (3, ...)."""
    with open(path, "rb") as f:
        blob = f.read()
    header, pos = {}, 0
    while True:
        end = blob.index(b"\n", pos)
        key, _, value = blob[pos:end].decode().partition("=")
        pos = end + 1
        header[key.strip()] = value.strip()
        if key.strip() == "ElementDataFile":
            break
    dims = [int(s) for s in header["DimSize"].split()]
    channels = int(header.get("ElementNumberOfChannels", "1"))
    dtype = {"MET_FLOAT": "f4", "MET_DOUBLE": "f8"}[header["ElementType"]]
    dtype = (">" if header.get("ElementByteOrderMSB", "False") == "True" else "<") + dtype
    if header["ElementDataFile"] == "LOCAL":
        data = blob[pos:]
    else:
        with open(os.path.join(os.path.dirname(path), header["ElementDataFile"]), "rb") as f:
            data = f.read()
    if header.get("CompressedData", "False") == "True":
        data = zlib.decompress(data)
    if channels != 3:
        raise RuntimeError("%s: %d components, not 3" % (path, channels))
    arr = np.frombuffer(data, dtype=dtype).reshape(dims[::-1] + [3])
    return np.moveaxis(arr.transpose(2, 1, 0, 3), -1, 0).astype(np.float64)


def elastix_flow(stages):
    """elastix with the parameter files of the stages in turn (each stage starts
    from the transform of the one before), told the voxel size."""
    params = [os.path.join(HERE, "elastix_%s.txt" % stage) for stage in stages]

    def fn(I1, I2, seconds, spacing=(1.0, 1.0, 1.0)):
        with tempfile.TemporaryDirectory() as tmp:
            fixed, moving = os.path.join(tmp, "fixed.mha"), os.path.join(tmp, "moving.mha")
            write_mha(fixed, I1, spacing)
            write_mha(moving, I2, spacing)
            out = os.path.join(tmp, "out")
            os.mkdir(out)
            cmd = ["elastix", "-f", fixed, "-m", moving, "-out", out, "-threads", "1"]
            for p in params:
                cmd += ["-p", p]
            t = time.perf_counter()
            run = subprocess.run(cmd, stdout=subprocess.DEVNULL)
            if run.returncode != 0:
                # elastix's reason, from its log (the lines after its ERROR).
                with open(os.path.join(out, "elastix.log"), errors="replace") as f:
                    log = f.read().splitlines()
                why = [line.strip() for line in log if line.strip().startswith("Description:")]
                why = re.sub(r"\(0x[0-9a-f]+\)", "", why[-1]) if why else "see its log"
                raise RuntimeError("elastix exited with %d: %s" % (run.returncode, why))
            seconds.append(time.perf_counter() - t)
            # transformix: T(x) - x at every fixed point, the moving volume read at
            # T(x), in mm (the last stage's file names the ones before).
            subprocess.run(["transformix", "-def", "all", "-tp",
                            os.path.join(out, "TransformParameters.%d.txt" % (len(params) - 1)),
                            "-out", out, "-threads", "1"], check=True, stdout=subprocess.DEVNULL)
            flow = read_mha_field(sorted(glob.glob(os.path.join(out, "deformationField.mh*")))[0])
            return flow / np.asarray(spacing, dtype=np.float64).reshape(3, 1, 1, 1)

    return fn


def demons_flow(I1, I2):
    with tempfile.TemporaryDirectory() as tmp:
        fixed, moving = os.path.join(tmp, "fixed.mha"), os.path.join(tmp, "moving.mha")
        write_mha(fixed, I1)
        write_mha(moving, I2)
        vf = os.path.join(tmp, "vf.mha")
        stages = "".join("[STAGE]\nxform=vf\nimpl=itk\noptim=demons\noptim_subtype=diffeomorphic\n"
                         "max_its=50\nres=%d %d %d\n\n" % (r, r, r) for r in (4, 2, 1))
        cmdfile = os.path.join(tmp, "demons.txt")
        with open(cmdfile, "w") as f:
            f.write("[GLOBAL]\nfixed=%s\nmoving=%s\nvf_out=%s\n\n%s" % (fixed, moving, vf, stages))
        subprocess.run(["plastimatch", "register", cmdfile], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # plastimatch's field maps each fixed point x to the moving point x + vf(x).
        return read_mha_field(vf)


ELASTIX = {"elastix-ms": ("bspline_ms",), "elastix-mi": ("bspline_mi",),
           "elastix-affine": ("affine_ms", "bspline_ms"), "elastix-affine-mi": ("affine_mi", "bspline_mi")}


def estimate(method, I1, I2, a, warmup, repeat, spacing=(1.0, 1.0, 1.0)):
    """(flow (3, ...), seconds) of one method on the pair; flow3d and elastix
    are told the voxel size where it is not cubic."""
    told = ""
    if len(set(spacing)) > 1 and not a.no_spacing:
        told = "'spacing', [%r %r %r]" % tuple(float(h) for h in spacing)
    if method == "none":
        return np.zeros((3,) + I1.shape), 0.0
    if method == "flow3d":
        return run_flow3d(I1, I2, a, warmup, repeat, told)
    if method in ("flow3d-same", "flow3d-local", "flow3d-structure"):
        return run_flow3d(I1, I2, a, warmup, repeat,
                          ", ".join(o for o in ("'intensity', '%s'" % method[7:], told) if o))
    if method in ("tvl1", "ilk"):
        return timed(warmup, repeat, skimage_flow(method), I1, I2)
    if method in ("syn-cc", "syn-ssd"):
        return timed(warmup, repeat, syn_flow(method[4:]), I1, I2)
    if method in ELASTIX:
        fn = elastix_flow(ELASTIX[method])
        seconds = []
        if warmup:
            fn(I1, I2, [], spacing)
        for _ in range(repeat):
            flow = fn(I1, I2, seconds, spacing)
        return flow, float(np.median(seconds))
    if method == "demons":
        return timed(warmup, repeat, demons_flow, I1, I2)
    sys.exit("unknown method " + method)


def check_translation(method, a):
    """The method on the MRI upsampled 2x, shifted by d: the median of its
    field over the interior must be d, component by component (a swapped axis
    or a flipped sign is off by more than a voxel)."""
    I1 = load_mri(2)
    d = np.array([1.2, -0.7, 0.45])
    I2, truth = moving_volume(I1, lambda x: np.stack([np.full(x.shape[1:], dk) for dk in d]))
    flow, _ = estimate(method, I1.astype(np.float32), I2.astype(np.float32), a, False, 1)
    med = np.array([np.median(flow[k][interior(I1.shape)]) for k in range(3)])
    ok = np.all(np.abs(med - d) < 0.25)
    print("%-10s translation (%.2f, %.2f, %.2f): median (%.2f, %.2f, %.2f) %s"
          % ((method,) + tuple(d) + tuple(med) + ("ok" if ok else "WRONG",)), file=sys.stderr, flush=True)
    if not ok:
        sys.exit("%s: its field does not follow flow3d's convention" % method)


RESULTS = os.path.join(HERE, "results.json")


def merge_results(path, cells):
    """Merges cells {(size, row, method): entry} into the JSON file at path
    ({size: {row: {method: entry}}}), under an exclusive lock on the file, so
    that runs split by --pairs and --methods can write to it at once."""
    with open(path, "a+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            f.seek(0)
            text = f.read()
            data = json.loads(text) if text.strip() else {}
            for (size, row, method), entry in cells.items():
                data.setdefault(size, {}).setdefault(row, {})[method] = entry
            f.seek(0)
            f.truncate()
            json.dump(data, f, indent=1, sort_keys=True)
            f.write("\n")
            f.flush()
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def result_key(method, a):
    """The results file's name of a method: flow3d run with other options than
    the default ones gets its own, so it never takes the place of the default."""
    if not method.startswith("flow3d"):
        return method
    return method + "".join(" [%s]" % o for o in (a.flow3d_options, "no spacing" if a.no_spacing else "") if o)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "gcc-O2"),
                    help="build tree with octave/flow3d.m and the modules (default: build/gcc-O2)")
    ap.add_argument("--octave", default="octave-cli")
    ap.add_argument("--sizes", default="3", help="upsampling factors (default 3)")
    ap.add_argument("--pairs", default=",".join(KINDS), help="default: " + ",".join(KINDS))
    ap.add_argument("--methods", default=",".join(METHODS), help="default: " + ",".join(METHODS))
    ap.add_argument("--flow3d-options", default="",
                    help="extra Name, Value pairs for flow3d in M syntax, e.g. \"'alpha', 0.01\"")
    ap.add_argument("--repeat", type=int, default=1,
                    help="timed calls per method and pair; the median is shown (default 1)")
    ap.add_argument("--no-warmup", action="store_true",
                    help="time the first call of each method instead of the second")
    ap.add_argument("--no-check", action="store_true", help="skip the translation checks")
    ap.add_argument("--no-spacing", action="store_true",
                    help="do not tell flow3d the voxel size (a flow3d without the option)")
    ap.add_argument("--save", metavar="DIR",
                    help="also write each pair and its true field as float32 files to DIR")
    ap.add_argument("--results", default=RESULTS, metavar="FILE",
                    help="merge the scores into this JSON file (default: bench/peers/results.json; '' for none)")
    a = ap.parse_args()
    methods = a.methods.split(",")
    for m in methods:
        if m not in METHODS:
            sys.exit("unknown method %s (known: %s)" % (m, ", ".join(METHODS)))
    for prog, package, users in (("elastix", "elastix", tuple(ELASTIX)),
                                 ("transformix", "elastix", tuple(ELASTIX)),
                                 ("plastimatch", "plastimatch", ("demons",))):
        if shutil.which(prog) is None and any(m in users for m in methods):
            sys.exit("%s is not installed (Debian package %s)" % (prog, package))
    unchecked = set()
    if not a.no_check:
        for m in methods:
            if m in ("none", "flow3d-slabs", "flow3d-thickness"):
                continue
            try:
                check_translation(m, a)
            except (ValueError, RuntimeError, subprocess.CalledProcessError) as err:
                # A method that cannot run yet (an option flow3d does not know)
                # fails on every pair, cell by cell; should it run on one, the
                # results file says it was not checked.
                print("%s: the translation check failed to run: %s" % (m, err), file=sys.stderr, flush=True)
                unchecked.add(m)

    rows, names, base = {}, [], {}
    for up in [int(s) for s in a.sizes.split(",")]:
        for kind in [k for k in a.pairs.split(",") if k]:
            if kind.startswith("head-") and up != int(a.sizes.split(",")[0]):
                continue
            I1, I2, truth, spacing, mask, mm = make_case(kind, base, up)
            size = "x".join(map(str, I1.shape))
            f1, f2 = I1.astype(np.float32), I2.astype(np.float32)
            if a.save:
                os.makedirs(a.save, exist_ok=True)
                stem = os.path.join(a.save, "%s_%s_" % (size, kind))
                for name, arr in (("I1", f1), ("I2", f2), ("truth", np.moveaxis(truth, 0, -1).astype(np.float32))):
                    arr.ravel(order="F").astype("<f4").tofile(stem + name + ".raw")
            for method in methods:
                error = None
                try:
                    if method in ("flow3d-slabs", "flow3d-thickness"):
                        if not re.fullmatch(r"(head-)?mixed5?", kind):
                            continue
                        run = slabs_flow if method == "flow3d-slabs" else thickness_flow
                        flow, sec = run(f1, f2, kind, a, not a.no_warmup, a.repeat)
                    else:
                        flow, sec = estimate(method, f1, f2, a, not a.no_warmup, a.repeat, spacing)
                except (ValueError, RuntimeError, subprocess.CalledProcessError) as err:
                    # A method that cannot take the pair (DIPY's CC window on a
                    # thin volume) gets no score.
                    print("%s on %s failed: %s" % (method, kind, err), file=sys.stderr, flush=True)
                    flow, sec, error = np.full(truth.shape, np.nan), float("nan"), str(err)
                cells = {}
                for row, value in scores(np.asarray(flow, dtype=np.float64), truth, kind, spacing, mask, mm):
                    entry = {"value": None if error else round(value, 6), "seconds": None if error or method == "none" else round(sec, 3),
                             "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M"),
                             "source": "run", "warmup": not a.no_warmup, "repeat": a.repeat}
                    if error:
                        entry.update(fails=True, error=error)
                    if method in unchecked:
                        entry["unchecked"] = True
                    cells[(size, row, result_key(method, a))] = entry
                    key = (size, row)
                    if key not in rows:
                        rows[key] = {}
                        names.append(key)
                    rows[key][method] = (value, sec)
                    print("%-11s %-16s %-14s %8.3f %8.2f" % (size, row, method, value, sec),
                          file=sys.stderr, flush=True)
                if a.results:
                    merge_results(a.results, cells)

    print("| size | pair | " + " | ".join(methods) + " |")
    print("|---|---|" + "---:|" * len(methods))
    for key in names:
        cells = []
        for m in methods:
            if m not in rows[key]:
                cells.append("-")
                continue
            value, sec = rows[key][m]
            if not np.isfinite(value):
                cells.append("fails")
            else:
                cells.append("%.3f (%.1f)" % (value, sec) if "@" not in key[1] else "%.3f" % value)
        print("| %s | %s | %s |" % (key + (" | ".join(cells),)))


if __name__ == "__main__":
    main()
