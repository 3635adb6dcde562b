"""nibabel's resampling, the peer of flowresample in the toolbox's tests.

  nibabel_resample.py IN OUT N1 N2 N3 A11 A12 ... A44
      Loads the NIfTI file IN, resamples it with
      nibabel.processing.resample_from_to onto the grid of extents N1 N2 N3
      placed by the 4x4 affine A (rows), trilinearly (order 1, 0 outside),
      and writes the result as the NIfTI file OUT, in float32.
"""
import sys

import nibabel
import nibabel.processing
import numpy


def main(args):
    source, out = args[0], args[1]
    shape = tuple(int(x) for x in args[2:5])
    affine = numpy.array([float(x) for x in args[5:21]]).reshape(4, 4)
    img = nibabel.load(source)
    res = nibabel.processing.resample_from_to(img, (shape, affine), order=1, mode="constant", cval=0.0)
    data = numpy.asarray(res.dataobj, dtype=numpy.float32)
    nibabel.save(nibabel.Nifti1Image(data, affine), out)


if __name__ == "__main__":
    if len(sys.argv) != 22:
        sys.exit(__doc__)
    main(sys.argv[1:])
