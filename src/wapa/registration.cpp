#include "wapa/registration.h"

namespace vtapa {

int ktapa_register(const char*, char*, char*) { return -1; }  // not built yet

}  // namespace vtapa
