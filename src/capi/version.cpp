// The library's version, fixed by the build from the project's version.
#include "velmora.h"

#ifndef VELMORA_VERSION_STRING
#error "VELMORA_VERSION_STRING must be defined by the build"
#endif

const char* velmora::version() { return VELMORA_VERSION_STRING; }
