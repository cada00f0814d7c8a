#!/usr/bin/env python3
# clear_reorder_field.py FILE OFFSET - makes an H.264 stream whose headers do not say how many
# pictures it reorders (make_clips.sh, h264_noreorder.ts).
import sys

# Clears bitstream_restriction_flag, bit |off| of the SPS (header included, emulation prevention
# bytes removed), in every SPS of an H.264 transport stream, in place: the bits after it are left
# as they are and read by no decoder (they follow the VUI).
path, off = sys.argv[1], int(sys.argv[2])
data = bytearray(open(path, 'rb').read())
count, i = 0, 0
while True:
    i = data.find(b'\x00\x00\x01\x67', i)
    if i < 0:
        break
    at, rbsp, zeros = i + 3, 0, 0
    while rbsp < off // 8:  # to the raw byte of RBSP byte off // 8
        if zeros >= 2 and data[at] == 3:
            zeros = 0
            at += 1
            continue
        zeros = zeros + 1 if data[at] == 0 else 0
        at += 1
        rbsp += 1
    mask = 0x80 >> (off % 8)
    if not data[at] & mask:
        sys.exit('the flag is not set at byte %d' % at)
    data[at] &= ~mask & 0xFF
    window = bytes(data[at - 2:at + 3])
    if any(window[k:k + 3] in (b'\x00\x00\x00', b'\x00\x00\x01', b'\x00\x00\x02')
           for k in range(3)):
        sys.exit('clearing the flag makes a start code')
    count += 1
    i = at
if not count:
    sys.exit('no SPS found')
open(path, 'wb').write(data)
