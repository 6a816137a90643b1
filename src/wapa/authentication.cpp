#include "wapa/authentication.h"

namespace vtapa {

int ktapa_authenticate(const char*, char*, char*) { return -1; }  // not built yet

}  // namespace vtapa
