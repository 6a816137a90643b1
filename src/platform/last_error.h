// The thread's last-error value. Exported from libvtapa.so with C linkage, so a host reads
// the library's error codes as on Windows.
#pragma once

#include "vtapa/vtapa.h"
