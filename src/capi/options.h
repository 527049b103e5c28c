// What a velmora_dispatcher_options of the C interface is: the C++ options.
#ifndef VELMORA_CAPI_OPTIONS_H
#define VELMORA_CAPI_OPTIONS_H

#include "velmora_c.h"
#include "velmora_dispatch.h"

struct velmora_dispatcher_options {
    velmora_dispatcher::options options;
};

#endif
