#include "update/update_run.h"

namespace vtapa {

int ktapa_update() { return -1; }  // not built yet

}  // namespace vtapa
