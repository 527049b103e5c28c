// A plugin that embeds the static library and exports one C function of its own.
#include <velmora.h>

extern "C" __attribute__((visibility("default"))) int plugin_lookup_ok() {
    return velmora::lookup("a") == "appKey";
}
