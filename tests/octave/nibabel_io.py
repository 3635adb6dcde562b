"""nibabel's view of NIfTI files, for the toolbox's interoperability tests.

  nibabel_io.py read FILE OUT
      Loads FILE with nibabel and writes OUT.txt (shape, dtype, intent code,
      qform and sform codes, the affine nibabel takes and the header's qform
      and sform, the version (1 or 2), the byte order, the scaling nibabel
      applies and the units of space and time, one item a line) and OUT.bin
      (the values as nibabel gives them, scaled where the header scales
      them, little-endian, first index fastest).
  nibabel_io.py write FILE VERSION DTYPE ENDIAN QCODE SCODE SLOPE INTER A11 A12 ... A34 N1 N2 [N3 ...]
      Writes FILE with nibabel as NIfTI-VERSION (1 or 2): extents N1 N2 ...,
      stored values mod(0:n-1, 251) in DTYPE (first index fastest), byte
      order ENDIAN ('<' or '>'), the 3x4 affine A (rows) as qform with QCODE
      and as sform with SCODE, and scl_slope SLOPE and scl_inter INTER.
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
        "version %d" % (2 if int(hdr["sizeof_hdr"]) == 540 else 1),
        "endian " + hdr.endianness,
        "scaling %r %r" % (float(img.dataobj.slope), float(img.dataobj.inter)),
        "units " + " ".join(str(u) for u in hdr.get_xyzt_units()),
    ]
    with open(out + ".txt", "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(out + ".bin", "wb") as f:
        f.write(data.astype(data.dtype.newbyteorder("<")).tobytes(order="F"))


def write(file, version, dtype, endian, qcode, scode, slope, inter, numbers):
    affine = numpy.eye(4)
    affine[:3, :] = numpy.array([float(x) for x in numbers[:12]]).reshape(3, 4)
    shape = tuple(int(n) for n in numbers[12:])
    values = (numpy.arange(numpy.prod(shape)) % 251).astype(dtype)
    data = values.reshape(shape, order="F")
    kinds = {"1": (nibabel.Nifti1Header, nibabel.Nifti1Image),
             "2": (nibabel.Nifti2Header, nibabel.Nifti2Image)}
    header_class, image_class = kinds[version]
    header = header_class(endianness=endian)
    img = image_class(data, None, header=header)
    img.header.set_data_dtype(dtype)
    img.header.set_qform(affine, code=int(qcode))
    img.header.set_sform(affine, code=int(scode))
    # Set scaling is kept: the values are stored as they are, and nibabel
    # reads them back as slope * stored + inter.
    img.header["scl_slope"] = float(slope)
    img.header["scl_inter"] = float(inter)
    nibabel.save(img, file)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "read":
        read(sys.argv[2], sys.argv[3])
    elif len(sys.argv) >= 24 and sys.argv[1] == "write":
        write(*sys.argv[2:10], sys.argv[10:])
    else:
        sys.exit(__doc__)
