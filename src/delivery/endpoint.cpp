// The collector this build of the library reports to, fixed at build time.
#include "request.h"

#ifndef VELMORA_COLLECTOR_HOST
#error "VELMORA_COLLECTOR_HOST must be defined by the build"
#endif
#ifndef VELMORA_COLLECTOR_PORT
#error "VELMORA_COLLECTOR_PORT must be defined by the build"
#endif

#ifdef VELMORA_TLS_SUPPORT
#include "tls.h"

#if !defined(VELMORA_COLLECTOR_TLS) || !defined(VELMORA_TLS_CA)
#error "VELMORA_COLLECTOR_TLS and VELMORA_TLS_CA must be defined by the build"
#endif
#endif

namespace velmora_detail {

const endpoint collector{VELMORA_COLLECTOR_HOST, VELMORA_COLLECTOR_PORT};

#ifdef VELMORA_TLS_SUPPORT
const tls_settings library_tls{VELMORA_COLLECTOR_TLS != 0, VELMORA_TLS_CA};
#endif

}  // namespace velmora_detail
