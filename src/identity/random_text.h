// SPDX-License-Identifier: Apache-2.0
// Random printable texts from the operating system's random source: the text behind the
// store mask, and any secret the client makes up and later has to type into a line of text.
#pragma once

#include <span>

namespace vtapa {

// Fills out with characters drawn uniformly from the 95 printable codes 32 to 126. False
// when the random source fails; out is then cleared.
bool random_printable(std::span<char> out);

}  // namespace vtapa
