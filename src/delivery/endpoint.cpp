// The collector this build of the library reports to, fixed at build time.
#include "request.h"

#ifndef VELMORA_COLLECTOR_HOST
#error "VELMORA_COLLECTOR_HOST must be defined by the build"
#endif
#ifndef VELMORA_COLLECTOR_PORT
#error "VELMORA_COLLECTOR_PORT must be defined by the build"
#endif

namespace velmora_detail {

const endpoint collector{VELMORA_COLLECTOR_HOST, VELMORA_COLLECTOR_PORT};

}  // namespace velmora_detail
