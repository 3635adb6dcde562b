function layout = niilayout(version)
% NIILAYOUT  Where a NIfTI-1 or NIfTI-2 header keeps the fields read and written here.
%
%   LAYOUT = niilayout(VERSION)
%
%   VERSION is 1 or 2. LAYOUT is a struct:
%     sizeof_hdr   the header's size in bytes (348 or 540), its first field
%     magic        the bytes of a single-file image's magic ('n+1' and a 0;
%                  'n+2', a 0, then CR LF 26 LF, which show a file that went
%                  through a text-mode copy)
%     dataoffset   where the data begin in a file without extensions: after
%                  the header and its 4-byte extension flag (352 or 544)
%     fields       a struct of the fields, each a struct of offset (bytes
%                  from the start of the file), precision (as FREAD and
%                  FWRITE take it) and count (values)
%
%   The two versions hold the same fields in other places and widths:
%   NIfTI-2 has 64-bit extents and data offset, doubles for the voxel sizes,
%   the scaling and the transforms, and 32-bit codes. quatern is the
%   quaternion's (b, c, d) followed by the qform's offset; srow the sform's
%   three rows, one after the other.

%          field          NIfTI-1             NIfTI-2          count
places = {'sizeof_hdr',      0, 'int32',       0, 'int32',       1
          'magic',        344, 'uint8',       4, 'uint8',       8   % set below: 4 or 8
          'datatype',      70, 'int16',      12, 'int16',       1
          'bitpix',        72, 'int16',      14, 'int16',       1
          'dim',           40, 'int16',      16, 'int64',       8
          'pixdim',        76, 'float32',   104, 'float64',     8
          'vox_offset',   108, 'float32',   168, 'int64',       1
          'scl_slope',    112, 'float32',   176, 'float64',     1
          'scl_inter',    116, 'float32',   184, 'float64',     1
          'descrip',      148, 'uint8',     240, 'uint8',      80
          'qform_code',   252, 'int16',     344, 'int32',       1
          'sform_code',   254, 'int16',     348, 'int32',       1
          'quatern',      256, 'float32',   352, 'float64',     6
          'srow',         280, 'float32',   400, 'float64',    12
          'xyzt_units',   123, 'uint8',     500, 'int32',       1
          'intent_code',   68, 'int16',     504, 'int32',       1
          'intent_name',  328, 'uint8',     508, 'uint8',      16};
if version == 1
  layout = struct('sizeof_hdr', 348, 'magic', [double('n+1') 0], 'dataoffset', 352);
else
  layout = struct('sizeof_hdr', 540, 'magic', [double('n+2') 0 13 10 26 10], 'dataoffset', 544);
end
column = 2 * version;
for k = 1:size(places, 1)
  layout.fields.(places{k, 1}) = struct('offset', places{k, column}, ...
                                       'precision', places{k, column + 1}, 'count', places{k, 6});
end
layout.fields.magic.count = numel(layout.magic);
end
