/*
 * Hands callers the version text that the library was built with.
 */
#include "velmora.h"
#include "velmora_version.h"

const char* velmora::version() noexcept { return VELMORA_VERSION_STRING; }
