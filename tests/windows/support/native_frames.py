#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The browsers' native-messaging framing, for the shell tests of the host.

  native_frames.py frame     each line of standard input framed: its bytes, written with
                             Python's escapes (\\r, \\n, \\x1a, \\xc3\\xa4), after a 32-bit
                             little-endian length; a line "!length N" is a length field alone
  native_frames.py unframe   each message of standard input on a line of its own, and
                             "!truncated" when the input ends inside a frame
"""
import codecs
import os
import struct
import sys


def frame():
    try:
        write_frames(sys.stdout.buffer)
    except BrokenPipeError:  # the host may stop reading (a length above the limit)
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())


def write_frames(out):
    for line in sys.stdin.buffer.read().decode("ascii").splitlines():
        if line.startswith("!length "):
            out.write(struct.pack("<I", int(line.split()[1])))
            continue
        body = codecs.escape_decode(line.encode("ascii"))[0]
        out.write(struct.pack("<I", len(body)) + body)


def unframe():
    data = sys.stdin.buffer.read()
    at = 0
    while at < len(data):
        if at + 4 > len(data):
            print("!truncated")
            return
        (n,) = struct.unpack("<I", data[at : at + 4])
        if at + 4 + n > len(data):
            print("!truncated")
            return
        print(data[at + 4 : at + 4 + n].decode("utf-8", "backslashreplace"))
        at += 4 + n


{"frame": frame, "unframe": unframe}[sys.argv[1]]()
