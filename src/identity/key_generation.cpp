#include "identity/key_generation.h"

namespace vtapa {

int ktapa_generate() { return -1; }  // not built yet

}  // namespace vtapa
