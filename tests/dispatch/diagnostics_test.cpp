// options.diagnostics: every line the dispatcher and its spool would print
// goes to the application's callback instead, whole, never under a lock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/dispatcher.h"
#include "spool_support.h"
#include "switch_collector.h"
#include "velmora_dispatch.h"

namespace {

using namespace std::chrono_literals;
using dispatcher = velmora_dispatcher;
using velmora_test::collector_mode;
using velmora_test::switch_collector;

velmora::property_map event(int seq) {
    return {{"appKey", "k"}, {"firstPartyCookie", "c"}, {"eventType", "click"}, {"seq", std::to_string(seq)}};
}

// The callback may run on the dispatcher's threads while the test polls, so mu guards lines.
// take() returns a copy, which lets has() and the checks below search it with the lock released.
struct line_log {
    std::mutex mu;
    std::vector<std::string> lines;
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(mu);
        return lines;
    }
    bool has(const std::string& start) {
        for (const auto& l : take())
            if (l.rfind(start, 0) == 0) return true;
        return false;
    }
};

TEST(Diagnostics, LinesGoToTheCallbackNotStandardError) {
    switch_collector c;
    c.set(collector_mode::refuse);
    line_log log;
    // Null until start() has returned, then set before the first submit. The callback captures it
    // and log by reference, so both are declared before d and outlive it.
    dispatcher* self = nullptr;
    dispatcher::options o;
    o.retry_first = 10ms;
    o.retry_max = 20ms;
    o.diagnostics = [&](std::string_view line) {
        // Calls back into the dispatcher: it holds no lock of its own here.
        if (self) (void)self->flush(0ms);
        std::lock_guard<std::mutex> g(log.mu);
        log.lines.emplace_back(line);
    };
    testing::internal::CaptureStderr();
    auto d = velmora_dispatcher_access::start(c.endpoint(), o);
    ASSERT_NE(d, nullptr);
    self = d.get();
    ASSERT_EQ(d->submit(event(1), nullptr, 1), dispatcher::accepted);
    // The collector may answer only once the outage has been reported; otherwise the failing line,
    // and the recovery line after it, might never come.
    for (int i = 0; i < 500 && !log.has("velmora_dispatcher: delivery failing"); ++i) std::this_thread::sleep_for(2ms);
    c.set(collector_mode::answer);
    ASSERT_TRUE(d->flush(10s));
    d->shutdown(1s);
    // Cleared because bad copies the same callback: the refusal line below would otherwise flush a
    // dispatcher that is already shut down.
    self = nullptr;
    // A refusal of start() too.
    dispatcher::options bad = o;
    bad.workers = 0;
    EXPECT_EQ(velmora_dispatcher_access::start(c.endpoint(), bad), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    const auto lines = log.take();
    // One line each for the outage, the recovery and the refused start. Repeated failed attempts
    // within the outage add none.
    ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0],
              "velmora_dispatcher: delivery failing (Connect Error:Connection refused); holding events and "
              "retrying with backoff");
    EXPECT_EQ(lines[1].rfind("velmora_dispatcher: delivery recovered after ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "Dispatch Error:workers must be from 1 to 1024");
    for (const auto& l : lines) EXPECT_EQ(l.find('\n'), std::string::npos);
}

TEST(Diagnostics, TheSpoolsLinesToo) {
    velmora_test::temp_dir tmp;
    const std::string dir = tmp / "spool";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // Eight kilobytes of the letter x stand where the spool keeps its database. start() must still
    // succeed, with the bad file moved aside and counted once.
    ASSERT_TRUE(velmora_test::write_whole(dir + "/spool.db", std::string(8192, 'x')));  // not a database
    switch_collector c;
    line_log log;
    dispatcher::options o;
    o.spool_dir = dir;
    o.diagnostics = [&](std::string_view line) {
        std::lock_guard<std::mutex> g(log.mu);
        log.lines.emplace_back(line);
    };
    testing::internal::CaptureStderr();
    auto d = velmora_dispatcher_access::start(c.endpoint(), o);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->stats().corrupt_moved_aside, 1u);
    d->shutdown(1s);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(log.take().size(), 1u);
    // Only the text up to the parenthesis is compared, so the wording of the reason may change.
    EXPECT_EQ(log.take()[0].rfind("Spool: " + dir + "/spool.db is unreadable (", 0), 0u) << log.take()[0];
}

}  // namespace
