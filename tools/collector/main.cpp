// velmora-collector: a local collector for development.  It prints every
// event it receives, decoded, one JSON object per line on stdout (or a
// readable block with --pretty), and refused requests on stderr.  With --ui
// it also serves a live page of the events; with --tls-cert and --tls-key the
// library's address speaks TLS (the page stays plain HTTP).
#include <CLI/CLI.hpp>
#include <sys/resource.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "collector.h"
#include "server.h"
#include "text.h"

namespace {

// Lock-free, so that the signal handler may read it.
std::atomic<velmora_collector::server*> running{nullptr};

// Runs in signal context, so it does no more than load the pointer and call stop(): stop() has to
// be async-signal-safe, and nothing that allocates, locks or uses stdio belongs here.
extern "C" void on_signal(int) {
    if (auto* s = running.load()) s->stop();
}

// Flushed after each event, because stdout is fully buffered when it is a pipe or a file and a
// reader there would otherwise see events late.
void write_out(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// A wrong command line: one line on stderr, status 2.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "velmora-collector: %s\n", message.c_str());
    return 2;
}

// A count of events: decimal digits, 1 or more; beyond size_t it is as good as none.
bool parse_count(const std::string& text, std::size_t& count) {
    auto end = text.data() + text.size();
    // from_chars takes no leading blank or sign here and stops at the first other character, so
    // "12x" leaves ptr at the x and is refused.
    auto [ptr, ec] = std::from_chars(text.data(), end, count);
    if (ptr != end) return false;
    // An overflowing number leaves count untouched, with ptr past all its digits, so the largest
    // value is stored by hand.
    if (ec == std::errc::result_out_of_range) count = SIZE_MAX;
    // Empty text gets past the ptr test and is refused here as invalid_argument; "0" is refused by
    // count > 0.
    return (ec == std::errc() || ec == std::errc::result_out_of_range) && count > 0;
}

// Descriptors for `connections` held at once, the listeners and the page's
// viewers: raises the soft RLIMIT_NOFILE up to the hard limit when it is
// lower.  Returns how many connections the limit allows.
std::size_t make_room_for(std::size_t connections) {
    constexpr rlim_t spare = 128;
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return connections;
    // For 1000 connections 1128 descriptors are wanted. With a soft limit of 256 and a hard limit
    // of 4096, the soft limit becomes 1128 and the result is 1000; with a hard limit of 1024 it
    // becomes 1024 and the result is 896.
    const rlim_t wanted = static_cast<rlim_t>(connections) + spare;
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < wanted) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max == RLIM_INFINITY || lim.rlim_max >= wanted ? wanted : lim.rlim_max;
        // lim changes only when the call succeeded, so the result below is worked out from the
        // limit really in force.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= wanted) return connections;
    // rlim_t is unsigned: without the comparison a limit below spare would wrap to a huge count.
    // At least one connection is always granted.
    return lim.rlim_cur > spare ? static_cast<std::size_t>(lim.rlim_cur - spare) : 1;
}

}  // namespace

// Checks the whole command line before any server exists, then builds the options, constructs the
// server and stays in run() until it returns. The exit status is 2 for a wrong command line, 1
// when the server throws one of the errors caught below, and 0 otherwise.
int main(int argc, char** argv) {
    CLI::App app{"velmora-collector: receives the library's requests on loopback and prints each event decoded"};
    std::string listen = "127.0.0.1:8080";
    bool pretty = false;
    // Kept as text so that parse_count() decides what is a number, and one too large for size_t is
    // accepted instead of failing in the option parser.
    std::string count_text;
    bool ui = false;
    std::string ui_listen = "127.0.0.1:8081";
    app.add_option("--listen", listen,
                   "IPv4 address (or localhost) and port to listen on (port 0: any free port)")
        ->capture_default_str();
    app.add_flag("--ui", ui, "also serve a live page of the events (see --ui-listen)");
    auto* ui_option = app.add_option("--ui-listen", ui_listen,
                                     "IPv4 address (or localhost) and port of the page; implies --ui")
                          ->capture_default_str();
    app.add_flag("--pretty", pretty, "print a readable block per event instead of one JSON line");
    auto* count_option =
        app.add_option("--count", count_text, "exit after this many events (1 or more)")->type_name("N");
    std::size_t max_connections = velmora_collector::server_options{}.max_connections;
    app.add_option("--max-connections", max_connections,
                   "connections held at once; more wait in the listen queue (each exchange holds one for "
                   "about a round trip: 5,000 events/s from 200 ms away hold 1,000)")
        ->capture_default_str()
        ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20));
    std::string tls_cert, tls_key;
    auto* cert_option = app.add_option("--tls-cert", tls_cert,
                                       "speak TLS on --listen with this certificate (PEM, then any "
                                       "intermediates); needs --tls-key")
                            ->type_name("FILE");
    auto* key_option =
        app.add_option("--tls-key", tls_key, "the certificate's private key (PEM); needs --tls-cert")
            ->type_name("FILE");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help as an exception too, with exit code 0; app.exit() prints the help
        // text.
        if (e.get_exit_code() == 0) return app.exit(e);  // --help
        return usage_error(std::string(e.what()) + " (--help lists the options)");
    }

    // Stays 0 when --count is not given; parse_count() refuses 0, so the two cases cannot be
    // confused.
    std::size_t count = 0;
    if (count_option->count() > 0 && !parse_count(count_text, count))
        return usage_error("--count wants a number of events, 1 or more, not " +
                           velmora_collector::quoted(count_text));
    bool tls = cert_option->count() > 0 || key_option->count() > 0;
    if (tls && (cert_option->count() == 0 || key_option->count() == 0))
        return usage_error(cert_option->count() == 0 ? "--tls-key needs --tls-cert too"
                                                     : "--tls-cert needs --tls-key too");
    if (tls && !velmora_collector::tls_supported())
        return usage_error("--tls-cert and --tls-key need a velmora-collector built with TLS "
                           "(configure with -DVELMORA_COLLECTOR_TLS=ON)");
    std::string why;
    auto address = velmora_collector::parse_listen_address(listen, &why);
    if (!address) return usage_error(why);
    // count() is the number of times the option was given, so the default address alone does not
    // turn the page on.
    ui = ui || ui_option->count() > 0;
    std::optional<velmora_collector::listen_address> page;
    if (ui) {
        page = velmora_collector::parse_listen_address(ui_listen, &why);
        if (!page) {
            // parse_listen_address() starts its messages with "--listen", 8 characters, which are
            // swapped here for the option the user really typed.
            if (why.rfind("--listen", 0) == 0) why.replace(0, 8, "--ui-listen");
            return usage_error(why);
        }
        if (page->port != 0 && page->port == address->port && (page->host == address->host ||
                                                              page->host == "0.0.0.0" || address->host == "0.0.0.0"))
            return usage_error("--ui-listen wants another address than --listen, not " +
                               velmora_collector::quoted(ui_listen));
    }

    velmora_collector::server_options options;
    options.address = address->host;
    options.port = address->port;
    options.count = count;
    options.max_connections = make_room_for(max_connections);
    if (options.max_connections < max_connections)
        std::fprintf(stderr,
                     "velmora-collector: holding %zu connections at most, not %zu: the descriptor limit "
                     "(ulimit -Hn) allows no more\n",
                     options.max_connections, max_connections);
    if (tls) options.tls = velmora_collector::tls_options{tls_cert, tls_key};
    if (page) {
        options.ui.emplace();
        options.ui->address = page->host;
        options.ui->port = page->port;
    }

    auto on_event = [pretty](const velmora_collector::event& e) {
        // Only the JSON branch gets a newline added: render_pretty() already ends in one.
        write_out(pretty ? velmora_collector::render_pretty(e) : velmora_collector::render_json(e) + "\n");
    };
    auto on_rejection = [](const velmora_collector::rejection& r) {
        // Status 0 marks a connection that failed in the TLS handshake, before any HTTP status
        // could apply.
        if (r.status == 0)
            std::fprintf(stderr, "velmora-collector: TLS handshake with %s failed: %s\n", r.peer.c_str(),
                         r.reason.c_str());
        else
            std::fprintf(stderr, "velmora-collector: %d to %s: %s\n", r.status, r.peer.c_str(), r.reason.c_str());
    };
    auto on_notice = [](const std::string& line) { std::fprintf(stderr, "velmora-collector: %s\n", line.c_str()); };

    try {
        velmora_collector::server server(options, on_event, on_rejection, on_notice);
        // Set before the handlers are installed, so that the first signal they catch already finds
        // the server.
        running = &server;
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        // Prints server.port() and not options.port, which may be 0 for any free port.
        std::fprintf(stderr, "velmora-collector: listening on %s:%u%s\n", options.address.c_str(),
                     static_cast<unsigned>(server.port()), tls ? " (TLS)" : "");
        if (page)
            std::fprintf(stderr, "velmora-collector: the page is on http://%s:%u/\n", page->host.c_str(),
                         static_cast<unsigned>(server.ui_port()));
        server.run();
        // The default actions come back before the pointer is cleared and the server is destroyed
        // at the end of this block, so a late signal ends the process and does not reach a dead
        // object.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        running = nullptr;
    } catch (const std::system_error& e) {
        // std::system_error derives from std::runtime_error, so this handler has to stand before
        // the other. The page's address is recognised by the start of the message; the colon after
        // the port keeps 808 from matching 8081.
        bool taken = e.code() == std::errc::address_in_use;
        // Which of the two addresses it was: the message names it.
        bool of_page = page && std::string(e.what()).rfind("cannot listen on " + page->host + ":" +
                                                               std::to_string(page->port) + ":", 0) == 0;
        std::fprintf(stderr, "velmora-collector: %s%s\n", e.what(),
                     !taken    ? ""
                     : of_page ? " (another program holds that port; choose another with --ui-listen)"
                               : " (another program holds that port; choose another with --listen)");
        return 1;
    } catch (const std::runtime_error& e) {
        // The certificate or key cannot be used.
        std::fprintf(stderr, "velmora-collector: %s\n", e.what());
        return 1;
    }
    return 0;
}
