// An application that links only the core library.
#include <velmora.h>
#include <velmora_version.h>

#include <cstring>

int main() {
    return velmora::lookup("a") == "appKey" && std::strcmp(velmora::version(), VELMORA_VERSION_STRING) == 0 ? 0 : 1;
}
