// The dispatcher against any endpoint, for tests and tools.
#ifndef VELMORA_DISPATCH_DISPATCHER_H
#define VELMORA_DISPATCH_DISPATCHER_H

#include <memory>
#include <string>

#include "delivery/request.h"
#include "velmora_dispatch.h"

struct velmora_dispatcher_access {
    // velmora_dispatcher::start() reporting to `to` instead of the built-in collector.
    static std::unique_ptr<velmora_dispatcher> start(const velmora_detail::endpoint& to,
                                                     const velmora_dispatcher::options& opt);
    // One diagnostic line (ending in a line feed) as the dispatcher says it:
    // to opt.diagnostics without the line feed when set, else standard error.
    static void say(const velmora_dispatcher::options& opt, std::string line) noexcept;
};

#endif
