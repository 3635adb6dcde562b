"""nibabel's view of NIfTI files, for the toolbox's interoperability tests.

  nibabel_io.py read FILE OUT
      Loads FILE with nibabel and writes OUT.txt (shape, dtype, intent code,
      qform and sform codes, the affine nibabel takes and the header's qform
      and sform, one item a line) and OUT.bin (the stored values, unscaled,
      little-endian, first index fastest).
  nibabel_io.py write FILE DTYPE ENDIAN QCODE SCODE A11 A12 ... A34 N1 N2 [N3 ...]
      Writes FILE with nibabel: extents N1 N2 ..., values mod(0:n-1, 251) in
      DTYPE (first index fastest), byte order ENDIAN ('<' or '>'), the 3x4
      affine A (rows) as qform with QCODE and as sform with SCODE.
"""
import sys

import nibabel
import numpy


def read(file, out):
    img = nibabel.load(file)
    hdr = img.header
    data = numpy.asanyarray(img.dataobj)
    lines = [
        "shape " + " ".join(str(n) for n in img.shape),
        "dtype " + data.dtype.name,
        "intent %d" % int(hdr["intent_code"]),
        "qform_code %d" % int(hdr["qform_code"]),
        "sform_code %d" % int(hdr["sform_code"]),
        "affine " + " ".join(repr(float(x)) for x in img.affine.ravel()),
        "qform " + " ".join(repr(float(x)) for x in hdr.get_qform().ravel()),
        "sform " + " ".join(repr(float(x)) for x in hdr.get_sform().ravel()),
    ]
    with open(out + ".txt", "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(out + ".bin", "wb") as f:
        f.write(data.astype(data.dtype.newbyteorder("<")).tobytes(order="F"))


def write(file, dtype, endian, qcode, scode, numbers):
    affine = numpy.eye(4)
    affine[:3, :] = numpy.array([float(x) for x in numbers[:12]]).reshape(3, 4)
    shape = tuple(int(n) for n in numbers[12:])
    values = (numpy.arange(numpy.prod(shape)) % 251).astype(dtype)
    data = values.reshape(shape, order="F")
    header = nibabel.Nifti1Header(endianness=endian)
    img = nibabel.Nifti1Image(data, None, header=header)
    img.header.set_data_dtype(dtype)
    img.header.set_qform(affine, code=int(qcode))
    img.header.set_sform(affine, code=int(scode))
    img.header["scl_slope"] = 1
    img.header["scl_inter"] = 0
    nibabel.save(img, file)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "read":
        read(sys.argv[2], sys.argv[3])
    elif len(sys.argv) >= 21 and sys.argv[1] == "write":
        write(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6], sys.argv[7:])
    else:
        sys.exit(__doc__)
