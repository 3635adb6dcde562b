#!/usr/bin/python3
"""Where flow3d's errors beyond 2 mm lie on the thick-slice heads, and what the data allow.

For each pair (flow3d_peers.py's head-thick*, default head-thick-steep and
head-thick5-steep), flow3d with its defaults and 'spacing' (one call), scored
as flow3d_peers.py scores it (over the head, in mm: mean, 95th percentile, %
beyond 2 mm), and then:

  slabs      slab by slab: the head's voxels, the mean error, the share
             beyond 2 mm, that slab's share of all the voxels beyond 2 mm,
             the true displacement (mean, in mm) in the plane and along the
             slices, and the error in the plane and along the slices
  voxels beyond 2 mm: their error by axis, their distance (median, mm) from
             the edge of the scored head and the gradient of the fixed scan
             there, against every voxel's
  residual   the mean |I2(x + d) - I1(x)| over the head (the moving scan
             read trilinearly) for d none, the true field and flow3d's: how
             far the data tell the truth from flow3d's field
  references what the same anatomy and field give without the slabs, scored
             at the slabs' centres against the pair's truth:
               cubic    flow3d on the pair of cubic voxels (the head and the
                        field before the slabs are made, 121 slices)
               sampled  flow3d on the thin slices at the slabs' centres
                        alone (slices as far apart, not averaged; odd t)
               average  the true field averaged over each slab against its
                        value at the centre (what a field held constant
                        across a slab gives up)
  --oracle K,...  flow3d whose level K from the finest (0: the finest) starts
             from the true field (reduced onto that level as the pyramid
             reduces the volumes, the global motion set to none) instead of
             the coarser levels' estimate: what the levels from K on make
             of the truth. It runs a copy of the build's octave folder whose
             private/descend.m is changed to do so (the build is untouched).
             With --cubic the same on the pair of cubic voxels.
  --set NAME=VALUE,...  every run above with these constants of
             FLOW3DCONSTANTS changed (in the same copy), e.g. thicksigma=0
  --flow3d-options  Name, Value pairs in M syntax added to every flow3d call

Run from the repository after building, on one core:

    taskset -c 9 /usr/bin/python3 bench/thick_tail.py --oracle 0,1,2,3
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import types

import numpy as np
from scipy import ndimage

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "peers"))
import flow3d_peers as fp  # noqa: E402

# The steep field of flow3d_peers.make_case's head pairs: wavelengths (thin
# voxels) and amplitude (voxels of 1.5 mm).
STEEP = ([40.0, 55.0, 70.0], 2.0)

# Inserted into a copy of descend.m after the level's field is carried to it.
ORACLE = """  global ORACLE
  if ~isempty(ORACLE) && q == numel(plan) - ORACLE.back
    S.affine = eye(4);
    sz = plan(q).size;
    nn = plan(numel(plan)).size;
    S.u = reduce(ORACLE.truth(:, :, :, 1), sz, 1) * single(sz(1) / nn(1) * plan(q).multiple);
    S.v = reduce(ORACLE.truth(:, :, :, 2), sz, 1) * single(sz(2) / nn(2) * plan(q).multiple);
    S.w = reduce(ORACLE.truth(:, :, :, 3), sz, 1) * single(sz(3) / nn(3) * plan(q).multiple);
  end
"""
CARRY = "  S = carry(S, plan, q);\n"


def line(name, flow, truth, spacing, mask):
    (_, mean), (_, p95), (_, share) = fp.scores(flow, truth, "x", spacing, mask, True)
    print("  %-34s mean %.3f  p95 %.3f  beyond 2 mm %6.2f%%" % (name, mean, p95, share), flush=True)


def residual(I1, I2, flow, mask):
    points = np.indices(I1.shape, dtype=np.float64) + flow
    return np.abs(ndimage.map_coordinates(I2, points, order=1, mode="nearest") - I1)[mask].mean()


def residuals(name, I1, I2, truth, flow, mask):
    print("  %-34s none %.4f  truth %.4f  flow3d %.4f" % (
        name, residual(I1, I2, 0 * truth, mask), residual(I1, I2, truth, mask), residual(I1, I2, flow, mask)))


def slabs_table(flow, truth, spacing, mask, I1):
    h = np.asarray(spacing, dtype=np.float64).reshape(3, 1, 1, 1)
    d = (flow - truth) * h
    e = np.sqrt((d ** 2).sum(0))
    bad = mask & (e > 2)
    print("  slab  head  mean  %>2mm  share | truth plane/along | error plane/along (mm)")
    for z in range(I1.shape[2]):
        m = mask[:, :, z]
        if not m.any():
            continue
        print("  %3d %6d %.3f %6.2f %6.2f | %.2f / %.2f | %.3f / %.3f" % (
            z, m.sum(), e[:, :, z][m].mean(), 100 * bad[:, :, z].sum() / m.sum(),
            100 * bad[:, :, z].sum() / max(1, bad.sum()),
            np.sqrt(((truth[:2, :, :, z] * h[:2, :, :, 0]) ** 2).sum(0))[m].mean(),
            np.abs(truth[2, :, :, z] * spacing[2])[m].mean(),
            np.sqrt((d[:2, :, :, z] ** 2).sum(0))[m].mean(), np.abs(d[2, :, :, z])[m].mean()))
    if bad.any():
        dist = ndimage.distance_transform_edt(mask, sampling=spacing)
        grad = np.sqrt(sum(g ** 2 for g in np.gradient(ndimage.gaussian_filter(I1, 1.0), *spacing)))
        print("  beyond 2 mm: |error| rows/columns/slices %.2f / %.2f / %.2f mm; from the head's edge "
              "%.1f mm (all %.1f); gradient %.4f (all %.4f)" % (
                  tuple(np.abs(d[:, bad]).mean(1)) + (np.median(dist[bad]), np.median(dist[mask]),
                                                      np.median(grad[bad]), np.median(grad[mask]))))


def cubic_mask(head, T):
    """The head where the points stay inside (as make_case scores the head pairs)."""
    grid = np.indices(head.shape, dtype=np.float64)
    inside = np.all([(grid[d] + T[d] >= 0) & (grid[d] + T[d] <= head.shape[d] - 1) for d in range(3)], axis=0)
    return fp.head_mask(head) & inside


def oracle_runs(a, folder, I1, I2, truth, spacing, backs):
    """flow3d (the patched copy in folder) from the truth at each level in backs."""
    with tempfile.TemporaryDirectory() as tmp:
        files = {}
        for name, arr in (("I1", I1), ("I2", I2), ("T", np.moveaxis(truth, 0, -1))):
            files[name] = os.path.join(tmp, name + ".raw")
            arr.astype("<f4").ravel(order="F").tofile(files[name])
        out = os.path.join(tmp, "uvw.raw")
        n = I1.shape
        for back in backs:
            m = ("n = [%d %d %d]; read = @(f, k) reshape(fread(fopen(f), prod(n) * k, 'float32=>single'), [n k]);\n"
                 "I1 = read('%s', 1); I2 = read('%s', 1); global ORACLE\n"
                 "ORACLE = struct('back', %d, 'truth', read('%s', 3));\n"
                 "[u, v, w] = flow3d(I1, I2, 'spacing', [%r %r %r]%s);\n"
                 "f = fopen('%s', 'w'); fwrite(f, [u(:); v(:); w(:)], 'float32'); fclose(f);\n"
                 % (n + (files["I1"], files["I2"], back, files["T"]) + tuple(spacing)
                    + ("".join(", " + o for o in [a.flow3d_options] if o), out)))
            subprocess.run([a.octave, "--norc", "--quiet", "--no-history", "--path", folder, "--eval", m],
                           check=True, stdout=subprocess.DEVNULL)
            flow = np.fromfile(out, dtype="<f4").reshape((3,) + n[::-1]).transpose(0, 3, 2, 1)
            yield back, flow.astype(np.float64)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(fp.ROOT, "build", "gcc-O2"))
    ap.add_argument("--octave", default="octave-cli")
    ap.add_argument("--pairs", default="head-thick-steep,head-thick5-steep")
    ap.add_argument("--oracle", default="", help="levels from the finest that start from the truth, e.g. 0,1,2")
    ap.add_argument("--cubic", action="store_true", help="the oracle on the pair of cubic voxels too")
    ap.add_argument("--set", default="", help="constants of flow3dconstants.m changed, e.g. thicksigma=0")
    ap.add_argument("--flow3d-options", default="", help="added to every flow3d call, e.g. \"'warps', 6\"")
    a = ap.parse_args()
    run = types.SimpleNamespace(octave=a.octave, build=a.build, flow3d_options=a.flow3d_options)
    backs = [int(b) for b in a.oracle.split(",") if b]
    sets = [item.split("=") for item in a.set.split(",") if item]
    tmp = tempfile.mkdtemp()
    try:
        folder = os.path.join(tmp, "octave")
        if backs or sets:
            shutil.copytree(os.path.join(a.build, "octave"), folder)
            run.build = tmp
            path = os.path.join(folder, "private", "flow3dconstants.m")
            with open(path) as f:
                text = f.read()
            for name, value in sets:
                text, count = re.subn(r"(?m)^c\.%s = .*;$" % re.escape(name), "c.%s = %s;" % (name, value), text)
                if count != 1:
                    sys.exit("flow3dconstants.m has no single line c.%s = ...;" % name)
            with open(path, "w") as f:
                f.write(text)
            path = os.path.join(folder, "private", "descend.m")
            with open(path) as f:
                text = f.read()
            if text.count(CARRY) != 1:
                sys.exit("descend.m has no single line %r to follow" % CARRY.strip())
            with open(path, "w") as f:
                f.write(text.replace(CARRY, CARRY + ORACLE))
        base = {}
        head = fp.load_head()
        cubic = None
        for kind in [k for k in a.pairs.split(",") if k]:
            I1, I2, truth, spacing, mask, _ = fp.make_case(kind, base, 3)
            t = int(round(spacing[2] / spacing[0]))
            k = I1.shape[2]
            print("%s (%s, slices %.1f mm)" % (kind, "x".join(map(str, I1.shape)), spacing[2]), flush=True)
            flow, _ = fp.run_flow3d(I1.astype(np.float32), I2.astype(np.float32), run, False, 1,
                                    "'spacing', [%r %r %r]" % spacing)
            line("flow3d", flow, truth, spacing, mask)
            slabs_table(flow, truth, spacing, mask, I1)
            residuals("residual", I1, I2, truth, flow, mask)
            if kind.endswith("-steep"):
                if cubic is None:
                    J2, T = fp.moving_volume(head, fp.wavefield(head.shape, *STEEP))
                    F, _ = fp.run_flow3d(head.astype(np.float32), J2.astype(np.float32), run, False, 1)
                    cubic = (J2, T, F)
                    residuals("residual of the cubic pair", head, J2, T, F, cubic_mask(head, T))
                J2, T, F = cubic
                centres = t * np.arange(k) + (t - 1) // 2
                at = F[:, :, :, centres] / np.array([1.0, 1.0, t]).reshape(3, 1, 1, 1)
                line("cubic, at the slabs' centres", at, truth, spacing, mask)
                if t % 2 == 1:
                    S, _ = fp.run_flow3d(head[:, :, centres].astype(np.float32),
                                         J2[:, :, centres].astype(np.float32), run, False, 1,
                                         "'spacing', [%r %r %r]" % spacing)
                    line("sampled (thin slices t apart)", S, truth, spacing, mask)
                avg = T[:, :, :, :t * k].reshape(3, T.shape[1], T.shape[2], k, t).mean(axis=4)
                avg[2] /= t
                line("average (truth over each slab)", avg, truth, spacing, mask)
            for back, O in oracle_runs(a, folder, I1, I2, truth, spacing, backs):
                line("from the truth at finest-%d" % back, O, truth, spacing, mask)
        if a.cubic and backs and cubic is not None:
            J2, T, _ = cubic
            mask = cubic_mask(head, T)
            print("cubic pair (%s)" % "x".join(map(str, head.shape)), flush=True)
            for back, O in oracle_runs(a, folder, head, J2, T, (1.5, 1.5, 1.5), backs):
                line("from the truth at finest-%d" % back, O, T, (1.5, 1.5, 1.5), mask)
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
