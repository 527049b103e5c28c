// The velmora-collector program as a user runs it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "delivery/request.h"
#include "reporting/payload.h"
#include "velmora.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// The program with its stdout and stderr on pipes; killed and reaped on
// destruction if it is still running.
class program {
public:
    // Starts the program at once. `args` is taken by value because argv points into its strings,
    // which must stay in place until execv(). The preparation comes before fork() because a child
    // forked from a process with several threads may call only async-signal-safe functions until
    // it execs, and some tests here also run a collector thread.
    explicit program(std::vector<std::string> args) {
        // Everything the child needs is prepared before fork().
        std::vector<char*> argv{const_cast<char*>(COLLECTOR_PROGRAM)};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2], err[2];
        // O_CLOEXEC closes the four pipe ends in the child at execv(). The copies that dup2()
        // makes on 1 and 2 do not inherit the flag, so the program keeps its stdout and stderr.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        // If execv() fails, _exit() leaves without running the test process's exit handlers or
        // flushing its copied buffers, and wait() then reports 127.
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::execv(COLLECTOR_PROGRAM, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        // The parent has just closed its own write ends. Without that, the read ends would never
        // report end of stream and rest_of_err() would wait out its limit.
        out_ = out[0];
        err_ = err[0];
    }
    ~program() {
        // status_ is set once wait() has reaped the child. From then on the system may give the
        // pid to another process, so it must not be signalled.
        if (!status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }
    // A copy would close the same descriptors and kill the same process a second time.
    program(const program&) = delete;
    program& operator=(const program&) = delete;

    pid_t pid() const { return pid_; }

    // The next line of stdout or stderr (without its newline), or what there
    // is when the stream ends or `limit` passes.
    std::string out_line(std::chrono::milliseconds limit = 5000ms) { return line(out_, out_buf_, limit); }
    // Reads may bring in more than one line; the surplus stays in err_buf_ for the next call. Each
    // stream has its own buffer, so the two can be read in any order.
    std::string err_line(std::chrono::milliseconds limit = 5000ms) { return line(err_, err_buf_, limit); }
    // Everything up to the end of the stream.
    std::string rest_of_err(std::chrono::milliseconds limit = 5000ms) {
        // Each pass gets a fresh `limit`, so it bounds the silence between two chunks and not the
        // whole wait.
        while (fill(err_, err_buf_, steady::now() + limit)) {
        }
        // Includes what an earlier err_line() had read but not returned, and leaves the buffer
        // empty.
        return std::exchange(err_buf_, {});
    }

    // The exit status, waiting at most `limit`; nothing if it is still running.
    std::optional<int> wait(std::chrono::milliseconds limit = 5000ms) {
        // Nothing is read from the pipes while waiting. A program that writes more than a pipe
        // holds would block and not exit, so tests with much output read it before they call this.
        auto deadline = steady::now() + limit;
        while (!status_) {
            int st = 0;
            // A child can be reaped only once, so the result is stored in status_ and later calls
            // return it without asking again.
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                // Death by a signal becomes 128 plus its number, as in a shell: SIGKILL (9) gives
                // 137. It can't be mistaken for a clean exit with 0.
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            // Checked after waitpid(), so even a limit of zero looks at the child once.
            if (steady::now() >= deadline) break;
            std::this_thread::sleep_for(10ms);
        }
        return status_;
    }

    // The port from the "listening on ADDRESS:PORT" line on stderr, or 0.
    std::uint16_t listening_port() {
        // Takes the first unread line of stderr, so call it before other reads of that stream. The
        // last colon is the one before the port, and a line with other text, such as an error
        // message, gives 0.
        std::string l = err_line();
        auto colon = l.rfind(':');
        if (l.find("velmora-collector: listening on 127.0.0.1:") != 0 || colon == std::string::npos) return 0;
        return static_cast<std::uint16_t>(std::stoi(l.substr(colon + 1)));
    }

private:
    // Appends one chunk of whatever is there to `buf`. False means that no more will come in time:
    // the deadline passed, poll() or read() failed, or the stream ended.
    static bool fill(int fd, std::string& buf, steady::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char chunk[4096];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        buf.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    // With "ab\ncd" in the buffer it returns "ab" and leaves "cd". Without a newline by the
    // deadline or the end of the stream, npos makes substr() return all of the text, and the
    // buffer is emptied.
    static std::string line(int fd, std::string& buf, std::chrono::milliseconds limit) {
        auto deadline = steady::now() + limit;
        while (buf.find('\n') == std::string::npos && fill(fd, buf, deadline)) {
        }
        auto nl = buf.find('\n');
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl == std::string::npos ? buf.size() : nl + 1);
        return l;
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string out_buf_, err_buf_;
    // Empty until the child has been reaped.
    std::optional<int> status_;
};

// Sends the event through the library's own payload, gzip and delivery code and returns what
// post_to() returns; the tests take a value above 0 as success. The tp of 1 and the forward
// address are the ones they look for in the output.
std::int32_t report_example(std::uint16_t port) {
    std::map<std::string, std::string> p{{"appKey", "demo-app-key"}, {"firstPartyCookie", "5f0c2a9e-visitor"},
                                         {"eventType", "click"}, {"currentUrl", "/home"},
                                         {"color", "red"}, {"m_size", "2"}};
    std::string payload;
    velmora_detail::build_payload(p, payload);
    std::int32_t length = velmora::gzip(payload);
    return velmora_detail::post_to({"127.0.0.1", port}, 5000ms, payload.data(), length, "203.0.113.7", 1);
}

TEST(Program, PrintsEachEventAsOneJsonLineAndExitsAfterCount) {
    program p({"--listen", "127.0.0.1:0", "--count", "2"});
    std::uint16_t port = p.listening_port();
    ASSERT_NE(port, 0);
    for (int i = 0; i < 2; ++i) {
        ASSERT_GT(report_example(port), 0);
        // stdout is a pipe, and after the first event the program is still running. The line can
        // arrive at this point only if it is written out at once and not kept in a buffer until
        // exit.
        auto j = nlohmann::json::parse(p.out_line());
        EXPECT_EQ(j["tp"], 1);
        EXPECT_EQ(j["forward_ip"], "203.0.113.7");
        // The JSON holds the empty standard fields too, though the example sets only four.
        EXPECT_EQ(j["standard"].size(), 85u);
        EXPECT_EQ(j["standard"]["appKey"], "demo-app-key");
        EXPECT_EQ(j["standard"]["currentUrl"], "/home");
        EXPECT_EQ(j["custom"], nlohmann::json({{"a_color", "red"}, {"m_size", "2"}}));
        EXPECT_EQ(j["problems"], nlohmann::json::array());
    }
    EXPECT_EQ(p.wait(), 0);
}

TEST(Program, PrettyPrintsABlockAndRefusalsGoToStderr) {
    program p({"--listen", "127.0.0.1:0", "--pretty", "--count", "1"});
    std::uint16_t port = p.listening_port();
    ASSERT_NE(port, 0);
    {
        velmora_test::client bad(port);
        bad.send("GET / HTTP/1.1\n\n");
        // Waits for the collector to answer and close before the test goes on.
        bad.read_all();
    }
    std::string refused = p.err_line();
    EXPECT_EQ(refused.rfind("velmora-collector: 400 to 127.0.0.1:", 0), 0u) << refused;
    EXPECT_NE(refused.find(": method GET, expected POST"), std::string::npos) << refused;
    // The refused request did not count towards --count 1, or the program would be gone before
    // this one.
    ASSERT_GT(report_example(port), 0);
    EXPECT_EQ(p.out_line(), "event tp=1 forward_ip=\"203.0.113.7\"");
    // 4 + 81 are the 85 fields of the table.
    EXPECT_EQ(p.out_line(), "  standard fields: 4 with a value, 81 empty");
    EXPECT_EQ(p.wait(), 0);
}

// About the most fields a payload within the limits can carry, in 200 KB of
// gzip: printing its event must not hold the program up for the next client
// (a linear search per key makes that 30 s).
TEST(Program, AnEventWithAHundredThousandFieldsDoesNotHoldUpTheNextClient) {
    program p({"--listen", "127.0.0.1:0"});
    std::uint16_t port = p.listening_port();
    ASSERT_NE(port, 0);
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string payload = "a=k&b=c&e=click";
    std::size_t fields = 0;
    // A field takes 3 bytes for "&a_", its digits and 1 for '=', so 9 bytes of room are enough for
    // keys of up to five digits, and the payload stays below the limit.
    for (; payload.size() + 9 < velmora_collector::limits{}.max_payload; ++fields) {
        payload += "&a_";
        // Writes the field's number in base 62, lowest digit first: 0 gives "0", 61 gives "Z" and
        // 62 gives "01". The keys must differ, since repeated ones would be merged and the count
        // below would not match.
        for (std::size_t v = fields;; v /= 62) {
            payload += digits[v % 62];
            if (v < 62) break;
        }
        payload += '=';
    }
    std::string body = payload;
    std::int32_t length = velmora::gzip(body);
    ASSERT_GT(length, 0);
    const velmora_detail::endpoint to{"127.0.0.1", port};
    velmora_test::client big(port);
    // Sent by hand and not through post_to(), so that the JSON line can be read, and timed, before
    // the reply.
    big.send(velmora_detail::request_bytes({&to, nullptr, 1, length}, body.data()));

    // The line comes within a generous bound (10 s) while the program renders
    // it, and holds every field.
    auto j = nlohmann::json::parse(p.out_line(10000ms), nullptr, false);
    // The parse above has exceptions turned off, so a line cut off by the time limit shows up here
    // as a discarded value.
    ASSERT_FALSE(j.is_discarded()) << "no complete JSON line within 10 s";
    EXPECT_EQ(j["custom"].size(), fields);
    EXPECT_EQ(j["custom"].back(), "");
    EXPECT_EQ(big.read_all().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    // The next client is served as usual after the big event.
    EXPECT_GT(report_example(port), 0);
}

TEST(Program, APortInUseIsOneLineAndStatus1) {
    // Holds its port until the end of the test, so the programs started below find it taken.
    velmora_test::running_collector holder;
    std::string address = "127.0.0.1:" + std::to_string(holder.port());
    const struct {
        std::vector<std::string> args;
        const char* option;  // the one the message points to
    } cases[] = {
        {{"--listen", address}, "--listen"},
        {{"--listen", "127.0.0.1:0", "--ui-listen", address}, "--ui-listen"},
    };
    // In the second case --listen itself could be bound. As the message must be all of stderr, no
    // "listening on" line may come before the failure of the page's address.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        program p(c.args);
        EXPECT_EQ(p.wait(), 1);
        EXPECT_EQ(p.rest_of_err(), "velmora-collector: cannot listen on " + address +
                                       ": Address already in use (another program holds that port; choose another "
                                       "with " + c.option + ")\n");
    }
    // The same address for both is a usage error, found before either is bound.
    program same({"--listen", address, "--ui-listen", address});
    // Status 2 is for a wrong command line, while the failed binds above end with 1.
    EXPECT_EQ(same.wait(), 2);
    EXPECT_EQ(same.rest_of_err(),
              "velmora-collector: --ui-listen wants another address than --listen, not \"" + address + "\"\n");
}

TEST(Program, TheUiServesThePageAndSaysWhere) {
    program p({"--listen", "127.0.0.1:0", "--ui-listen", "localhost:0", "--count", "1"});  // --ui-listen implies --ui
    std::uint16_t port = p.listening_port();
    ASSERT_NE(port, 0);
    std::string line = p.err_line();
    const std::string prefix = "velmora-collector: the page is on http://127.0.0.1:";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    ASSERT_EQ(line.back(), '/') << line;
    // Cuts the prefix and the final '/' off the line, which leaves ADDRESS:PORT. The viewer sends
    // this as its Host header, because the page refuses other names.
    std::string page = "127.0.0.1:" + line.substr(prefix.size(), line.size() - prefix.size() - 1);
    auto ui_port = static_cast<std::uint16_t>(std::stoi(page.substr(10)));

    velmora_test::client viewer(ui_port);
    viewer.send("GET /events HTTP/1.1\r\nHost: " + page + "\r\n\r\n");
    velmora_test::client other(ui_port);
    other.send("GET / HTTP/1.1\r\nHost: elsewhere.example\r\n\r\n");
    EXPECT_EQ(other.read_all().rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
    line = p.err_line();
    EXPECT_EQ(line.rfind("velmora-collector: page: 403 to 127.0.0.1:", 0), 0u) << line;
    EXPECT_NE(line.find(": Host \"elsewhere.example\" does not name this page (" + page + ")"), std::string::npos)
        << line;

    ASSERT_GT(report_example(port), 0);
    EXPECT_EQ(p.wait(), 0);  // after --count events; the viewer's stream ends with it
    // The stream has no end of its own. The program has exited by now, which closes the connection
    // and lets read_all() return everything the viewer was sent.
    std::string stream = viewer.read_all();
    EXPECT_NE(stream.find("\r\n\r\nretry: 1000\n\nid: 1\ndata: {\"tp\":1,\"forward_ip\":\"203.0.113.7\""),
              std::string::npos)
        << stream;
}

TEST(Program, SigintAndSigtermStopItCleanly) {
    for (int sig : {SIGINT, SIGTERM}) {
        program p({"--listen", "127.0.0.1:0"});
        std::uint16_t port = p.listening_port();
        ASSERT_NE(port, 0);
        velmora_test::client open(port);  // a connection in progress does not hold it up
        // The request stops after its first line, so the collector is still waiting for the rest
        // when the signal comes.
        open.send("POST /zqt.fcgi?tp=1 HTTP/1.1\n");
        ::kill(p.pid(), sig);
        // A signal left to its default action would show as 130 for SIGINT or 143 for SIGTERM.
        EXPECT_EQ(p.wait(), 0) << "signal " << sig;
    }
}

// Every wrong command line is one line saying what is wanted, and status 2.
// Each listens on port 0 should it start after all.
TEST(Program, UsageErrorsSayWhatIsWantedWithStatus2) {
    const struct {
        std::vector<std::string> args;
        std::string message;  // all of stderr
    } cases[] = {
        {{"--listen", "127.0.0.1:0", "--count", "0"},
         "velmora-collector: --count wants a number of events, 1 or more, not \"0\"\n"},
        {{"--listen", "127.0.0.1:0", "--count", "-2"},
         "velmora-collector: --count wants a number of events, 1 or more, not \"-2\"\n"},
        {{"--listen", "127.0.0.1:0", "--count", "ten"},
         "velmora-collector: --count wants a number of events, 1 or more, not \"ten\"\n"},
        {{"--listen", "127.0.0.1:0", "--count"},
         "velmora-collector: --count: 1 required N missing (--help lists the options)\n"},
        {{"--listen", "example.com:0"},
         "velmora-collector: --listen wants a numeric IPv4 address, such as 127.0.0.1, or localhost, not "
         "\"example.com\"\n"},
        {{"--listen", "127.0.0.1"}, "velmora-collector: --listen wants ADDRESS:PORT, such as 127.0.0.1:8080, not "
                                    "\"127.0.0.1\"\n"},
        {{"--listen", "127.0.0.1:0", "--ui-listen", "example.com:0"},
         "velmora-collector: --ui-listen wants a numeric IPv4 address, such as 127.0.0.1, or localhost, not "
         "\"example.com\"\n"},
        {{"--listen", "127.0.0.1:0", "--ui", "--ui-listen", "127.0.0.1:99999"},
         "velmora-collector: --ui-listen wants a port from 0 to 65535, not \"99999\"\n"},
        {{"--listen", "127.0.0.1:0", "--bogus"},
         "velmora-collector: The following argument was not expected: --bogus (--help lists the options)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        program p(c.args);
        EXPECT_EQ(p.wait(), 2);
        // All of stderr is compared, so a "listening on" line or a second line of help fails the
        // case.
        EXPECT_EQ(p.rest_of_err(), c.message);
    }
}

TEST(Program, TlsOptionsComeTogetherAndNeedATlsBuild) {
    // The outcome depends on the build. With TLS the options are accepted and opening the
    // certificate fails, status 1; without it they are a usage error, status 2. tls_supported() is
    // asked in the test process, so both must be built with the same setting.
    const std::string both_missing =
        velmora_collector::tls_supported()
            ? "velmora-collector: cannot use the certificate /nonexistent/cert.pem: No such file or directory\n"
            : "velmora-collector: --tls-cert and --tls-key need a velmora-collector built with TLS (configure "
              "with -DVELMORA_COLLECTOR_TLS=ON)\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string message;  // all of stderr
    } cases[] = {
        {{"--listen", "127.0.0.1:0", "--tls-cert", "/nonexistent/cert.pem"}, 2,
         "velmora-collector: --tls-cert needs --tls-key too\n"},
        {{"--listen", "127.0.0.1:0", "--tls-key", "/nonexistent/key.pem"}, 2,
         "velmora-collector: --tls-key needs --tls-cert too\n"},
        {{"--listen", "127.0.0.1:0", "--tls-cert", "/nonexistent/cert.pem", "--tls-key", "/nonexistent/key.pem"},
         velmora_collector::tls_supported() ? 1 : 2, both_missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        program p(c.args);
        EXPECT_EQ(p.wait(), c.status);
        EXPECT_EQ(p.rest_of_err(), c.message);
    }
}

TEST(Program, LocalhostListensOn127001) {
    program p({"--listen", "localhost:0", "--count", "1"});
    std::uint16_t port = p.listening_port();
    ASSERT_NE(port, 0);
    EXPECT_GT(report_example(port), 0);
    EXPECT_EQ(nlohmann::json::parse(p.out_line())["tp"], 1);
    EXPECT_EQ(p.wait(), 0);
}

}  // namespace
