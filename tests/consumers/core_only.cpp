// An application that links only the core library.
#include <velmora.h>

int main() { return velmora::lookup("a") == "appKey" ? 0 : 1; }
