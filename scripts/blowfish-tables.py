#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes src/crypto/blowfish_tables.cpp: Blowfish's initial P-array and S-boxes, the
fractional hexadecimal digits of pi, computed here with integers (Machin's formula)."""
import sys

WORDS = 18 + 4 * 256
BITS = WORDS * 32
GUARD = 64


def arctan_inv(x, one):
    total = term = one // x
    n, sign = 1, 1
    while term:
        term //= x * x
        n += 2
        sign = -sign
        total += sign * (term // n)
    return total


one = 1 << (BITS + GUARD)
pi = 16 * arctan_inv(5, one) - 4 * arctan_inv(239, one)
frac = (pi >> GUARD) & ((1 << BITS) - 1)
words = [(frac >> (BITS - 32 * (i + 1))) & 0xFFFFFFFF for i in range(WORDS)]


def rows(ws, per_row):
    out = []
    for i in range(0, len(ws), per_row):
        out.append("    " + ", ".join("0x%08X" % w for w in ws[i:i + per_row]) + ",")
    return "\n".join(out)


sys.stdout.write("""\
// Blowfish's initial values: the fractional hexadecimal digits of pi, 32 bits a word, the
// P-array first, then S-boxes 0 to 3. Written by scripts/blowfish-tables.py.
#include "crypto/blowfish_tables.h"

namespace vtapa {

const std::uint32_t kBlowfishInitP[18] = {
%s
};

const std::uint32_t kBlowfishInitS[1024] = {
%s
};

}  // namespace vtapa
""" % (rows(words[:18], 6), rows(words[18:], 8)))
