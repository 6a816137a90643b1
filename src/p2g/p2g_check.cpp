#include "p2g/p2g_check.h"

namespace vtapa {

int ktp2g_authenticate(const char*, char*, char*) { return 0; }  // not built yet

}  // namespace vtapa
