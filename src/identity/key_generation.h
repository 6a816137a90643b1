// SPDX-License-Identifier: Apache-2.0
// The client's identity on this machine: key pair, store mask, default site records.
#pragma once

namespace vtapa {

// Makes a new 2048-bit key pair (exponent 17) and a new store mask, writes the public blob
// "edatpuk.ktd" and the masked private blob "edatprk.ktd", records both in the checksum
// list, replaces the site list with the default record sealed to the new key, removes the
// data folder's "kt.ini", sets "flags" and finally "cache". 0 when the identity was created
// completely, -1 otherwise. "cache" is removed before the first file is replaced and set
// again only at the end, so a failure, a crash or a full disk part-way leaves no store mask
// and a half-made identity is never used; when the mask cannot be removed, no file is
// replaced.
int ktapa_generate();

}  // namespace vtapa
