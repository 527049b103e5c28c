#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/spool.h"
#include "spool_support.h"

namespace {

using namespace std::chrono_literals;
using velmora_detail::spool;
using velmora_detail::spool_record;
using velmora_detail::spool_row_overhead;
using velmora_detail::spool_settings;
using velmora_detail::spool_status;
using velmora_test::in_child;
using velmora_test::read_pipe;
using velmora_test::read_whole;
using velmora_test::temp_dir;
using velmora_test::write_whole;

// The default bound is 64 MiB, 67108864 bytes, far above what most tests store, so a test about
// fullness passes its own. Settings other than these three keep the defaults of the struct.
spool_settings settings_for(const std::string& dir, bool power = false, std::uint64_t max_bytes = 64u << 20) {
    spool_settings s;
    s.dir = dir;
    s.power = power;
    s.max_bytes = max_bytes;
    return s;
}

// A failed open is recorded with its message but returned as null, because gtest's ASSERT macros
// cannot be used in a function that returns a value. Callers therefore follow with ASSERT_TRUE
// before they use the pointer. Tests that expect a refusal call spool::open directly.
std::unique_ptr<spool> open_spool(const spool_settings& s) {
    std::string error;
    auto p = spool::open(s, error);
    EXPECT_TRUE(p) << error;
    return p;
}

// The id is left at its default: insert takes the record by reference and writes the id it
// assigned into it, so the same object can later be compared with what is read.
spool_record record(std::string body, std::int64_t submitted_ms = 1000) {
    spool_record r;
    r.submitted_ms = submitted_ms;
    r.body = std::move(body);
    return r;
}

// The generator is seeded explicitly, so the same size and seed give the same bytes in any
// process. Tests rely on this to rebuild an expected body from its seed instead of keeping or
// passing it.
std::string random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

std::uint64_t stored_bytes(const spool_record& r) {
    return r.body.size() + (r.has_forward_ip ? r.forward_ip.size() : 0) + spool_row_overhead;
}

// Every record, in pages of `page`.
std::vector<spool_record> read_all(spool& s, std::size_t page = 100) {
    std::vector<spool_record> out;
    // The ids start above zero, so zero asks for the first page. With 25 records and pages of 7
    // the loop gets 7, 7, 7 and 4 records and ends on the empty fifth page.
    std::int64_t after = 0;
    // Bounded, so that a read which kept returning the same page would end in a failed comparison
    // and not in a hang.
    for (int i = 0; i < 100000; ++i) {
        auto batch = s.read(after, page);
        if (batch.empty()) break;
        after = batch.back().id;
        for (auto& r : batch) out.push_back(std::move(r));
    }
    return out;
}

// The expected record must be the one insert has filled in, since the id is compared too. Bodies
// are compared through a bool, so a mismatch does not print binary data.
void expect_same(const spool_record& want, const spool_record& got) {
    EXPECT_EQ(want.id, got.id);
    EXPECT_EQ(want.submitted_ms, got.submitted_ms);
    EXPECT_EQ(want.attempts, got.attempts);
    EXPECT_EQ(want.next_attempt_ms, got.next_attempt_ms);
    EXPECT_EQ(want.tp, got.tp);
    EXPECT_EQ(want.has_forward_ip, got.has_forward_ip);
    EXPECT_EQ(want.forward_ip, got.forward_ip);
    EXPECT_TRUE(want.body == got.body) << "body of id " << want.id << " differs";
}

// The size check ends this helper before an index could run past the shorter vector. It does not
// end the calling test, which goes on with its next line.
void expect_all_same(const std::vector<spool_record>& want, const std::vector<spool_record>& got) {
    ASSERT_EQ(want.size(), got.size());
    for (std::size_t i = 0; i < want.size(); ++i) expect_same(want[i], got[i]);
}

// Inserts `n` records of `size` random bytes; returns them as stored.
std::vector<spool_record> fill(spool& s, int n, std::size_t size = 700, std::uint32_t seed = 1) {
    // Record i uses seed + i and the submission time 1000 + i, so bodies within one call differ
    // and each is reproducible. Two calls with the same arguments store equal bodies under
    // different ids.
    std::vector<spool_record> out;
    for (int i = 0; i < n; ++i) {
        spool_record r = record(random_bytes(size, seed + static_cast<std::uint32_t>(i)), 1000 + i);
        EXPECT_EQ(spool_status::ok, s.insert(r));
        // Copied after the insert, so that the returned record carries its id.
        out.push_back(r);
    }
    return out;
}

// Forks a child that opens the spool in `dir` and runs `body` on it with
// the write end of a pipe, whose read end goes to `read_end`.  The child
// never returns into the test framework and never closes the spool (as a
// kill): it exits with 1 when the spool does not open, else with what
// `body` returns.  Returns the child's pid, or -1.
pid_t spool_child(const std::string& dir, int& read_end, const std::function<int(spool&, int)>& body) {
    int p[2];
    if (::pipe(p) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        std::string error;
        auto s = spool::open(settings_for(dir), error);
        ::_exit(s ? body(*s, p[1]) : 1);
    }
    ::close(p[1]);
    if (pid < 0) ::close(p[0]);
    read_end = p[0];
    return pid;
}

// Covers the values that a text column, a C string or a 32-bit integer would spoil: NUL bytes, an
// empty but present address, a negative tp, and millisecond times around 1.7 trillion. The records
// are compared before closing and again after a reopen.
TEST(spool_store, records_round_trip_exactly_and_survive_reopen) {
    temp_dir tmp;
    std::vector<spool_record> want(4);
    // The explicit length 6 is needed: built from the literal alone, the string would end at the
    // first NUL and be empty.
    want[0].body = std::string("\0gz\0\xff\0", 6);  // NULs inside and at both ends
    want[0].forward_ip = "10.0.0.1";                // without has_forward_ip: null
    want[1].body = "";
    want[1].has_forward_ip = true;  // empty, not null
    want[2].body = random_bytes(5000, 7);
    want[2].has_forward_ip = true;
    want[2].forward_ip = "203.0.113.7";
    want[2].tp = -5;
    want[3].body = "x";
    want[3].submitted_ms = 1'700'000'000'123;
    want[3].attempts = 3;
    want[3].next_attempt_ms = 1'700'000'060'000;
    want[3].tp = 2'000'000'000;

    std::uint64_t bytes = 0;
    {
        auto s = open_spool(settings_for(tmp / "spool"));
        ASSERT_TRUE(s);
        std::int64_t last = 0;
        // Iterates by reference so that the assigned ids land in `want`, where the later
        // comparisons need them.
        for (auto& r : want) {
            ASSERT_EQ(spool_status::ok, s->insert(r));
            EXPECT_GT(r.id, last);
            last = r.id;
            bytes += stored_bytes(r);
        }
        // The first record had an address without the flag. It is stored as null and comes back
        // empty, so the expectation is changed to match before the comparison.
        want[0].forward_ip.clear();
        EXPECT_EQ(4u, s->count());
        EXPECT_EQ(bytes, s->bytes());
        expect_all_same(want, s->read(0, 100));
    }
    auto s = open_spool(settings_for(tmp / "spool"));
    ASSERT_TRUE(s);
    EXPECT_EQ(4u, s->recovered());
    EXPECT_EQ(4u, s->count());
    EXPECT_EQ(bytes, s->bytes());
    EXPECT_EQ(0u, s->corrupt_moved_aside());
    expect_all_same(want, s->read(0, 100));
}

// insert_all() (an ended process's events moving in) gives the records ids
// of this spool's, whatever ids they carry, with either durability.
TEST(spool_store, insert_all_gives_its_own_ids) {
    for (bool power : {false, true}) {
        SCOPED_TRACE(power ? "power" : "process");
        temp_dir tmp;
        auto s = open_spool(settings_for(tmp / "spool", power));
        ASSERT_TRUE(s);
        auto mine = fill(*s, 2, 100);
        std::vector<spool_record> moved;
        for (int i = 0; i < 3; ++i) {
            moved.push_back(record(random_bytes(100, static_cast<std::uint32_t>(50 + i)), 500 + i));
            moved.back().id = 100 + i;  // its ids in the spool it comes from
        }
        const auto st = s->insert_all(moved);
        ASSERT_EQ(3u, st.size());
        std::vector<spool_record> want = mine;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(spool_status::ok, st[static_cast<std::size_t>(i)]);
            EXPECT_EQ(mine.back().id + 1 + i, moved[static_cast<std::size_t>(i)].id);
            want.push_back(moved[static_cast<std::size_t>(i)]);
        }
        EXPECT_EQ(5u, s->count());
        EXPECT_EQ(3 * stored_bytes(moved[0]) + 2 * stored_bytes(mine[0]), s->bytes());
        expect_all_same(want, read_all(*s));
    }
}

TEST(spool_store, read_pages_in_ascending_id_order) {
    temp_dir tmp;
    auto s = open_spool(settings_for(tmp / "spool"));
    ASSERT_TRUE(s);
    auto want = fill(*s, 25, 10);

    std::vector<std::int64_t> got;
    std::int64_t after = 0;
    // Pages of 7 over 25 records take five reads, the last one empty. The limit of 10 leaves room
    // for that and stops a read that makes no progress.
    for (int i = 0; i < 10; ++i) {
        auto page = s->read(after, 7);
        if (page.empty()) break;
        EXPECT_LE(page.size(), 7u);
        for (const auto& r : page) got.push_back(r.id);
        after = page.back().id;
    }
    std::vector<std::int64_t> ids;
    for (const auto& r : want) ids.push_back(r.id);
    EXPECT_EQ(ids, got);

    EXPECT_TRUE(s->read(0, 0).empty());
    EXPECT_TRUE(s->read(ids.back(), 7).empty());
    // The first argument is exclusive: reading after ids[9] starts at ids[10].
    auto middle = s->read(ids[9], 3);
    ASSERT_EQ(3u, middle.size());
    EXPECT_EQ(ids[10], middle[0].id);
}

TEST(spool_store, remove_updates_the_totals_and_ids_are_never_given_twice) {
    temp_dir tmp;
    std::vector<spool_record> kept;
    std::int64_t last_removed = 0;
    {
        auto s = open_spool(settings_for(tmp / "spool"));
        ASSERT_TRUE(s);
        auto r = fill(*s, 5, 100);
        // Unknown ids and an id twice are ignored.  Removals are not read
        // again at once, and deleted by the next transaction.
        s->remove({r[1].id, r[3].id, r[3].id, 999999});
        // Three distinct ids wait here: the two stored ones and 999999. The repeated id is counted
        // once, and an unknown id is dropped only when the deletion runs, which is why the count
        // below falls by two and not by three.
        EXPECT_EQ(3u, s->removals_pending());
        expect_all_same({r[0], r[2], r[4]}, s->read(0, 10));
        EXPECT_TRUE(s->flush());
        EXPECT_EQ(0u, s->removals_pending());
        EXPECT_EQ(3u, s->count());
        EXPECT_EQ(3 * stored_bytes(r[0]), s->bytes());
        kept = {r[0], r[2], r[4]};
        expect_all_same(kept, s->read(0, 10));

        // With the greatest id removed, the next insert still gets a greater one.
        s->remove({r[4].id});
        EXPECT_TRUE(s->flush());
        last_removed = r[4].id;
        kept.pop_back();
        spool_record n = record("new");
        ASSERT_EQ(spool_status::ok, s->insert(n));
        EXPECT_GT(n.id, last_removed);
        kept.push_back(n);
        expect_all_same(kept, s->read(0, 10));
    }
    auto s = open_spool(settings_for(tmp / "spool"));
    ASSERT_TRUE(s);
    EXPECT_EQ(3u, s->count());
    // The first two kept records have 100-byte bodies and the third has "new", so the expected
    // total is 2 * (100 + overhead) + (3 + overhead).
    EXPECT_EQ(2 * stored_bytes(kept[0]) + stored_bytes(kept[2]), s->bytes());
    expect_all_same(kept, s->read(0, 10));
    spool_record n = record("after reopen");
    ASSERT_EQ(spool_status::ok, s->insert(n));
    EXPECT_GT(n.id, kept.back().id);
}

// Runs under both durability settings. Nothing is flushed between the last record_attempt and the
// end of the scope, so a clean close alone has to leave the newest attempt count and time in the
// database.
TEST(spool_store, record_attempt_survives_reopen) {
    for (bool power : {false, true}) {
        SCOPED_TRACE(power ? "power" : "process");
        temp_dir tmp;
        std::vector<spool_record> want;
        {
            auto s = open_spool(settings_for(tmp / "spool", power));
            ASSERT_TRUE(s);
            want = fill(*s, 3, 50);
            s->record_attempt(want[1].id, 4, 1'700'000'000'000);
            s->record_attempt(want[1].id, 5, 1'700'000'005'000);  // the latest wins
            s->record_attempt(12345, 1, 1);                       // unknown id: nothing happens
            want[1].attempts = 5;
            want[1].next_attempt_ms = 1'700'000'005'000;
            expect_all_same(want, s->read(0, 10));
            EXPECT_EQ(3u, s->count());
        }
        auto s = open_spool(settings_for(tmp / "spool", power));
        ASSERT_TRUE(s);
        expect_all_same(want, s->read(0, 10));
    }
}

// shutdown(0) closes the spool past its deadline: no checkpoint then, but
// the removals and attempt counts still waiting for a transaction are
// committed, or the next run would send delivered events again.
TEST(spool_store, a_close_past_its_deadline_commits_what_waits_for_a_transaction) {
    for (bool power : {false, true}) {
        SCOPED_TRACE(power ? "power" : "process");
        temp_dir tmp;
        std::vector<spool_record> want;
        {
            auto s = open_spool(settings_for(tmp / "spool", power));
            ASSERT_TRUE(s);
            auto r = fill(*s, 5, 100);
            s->remove({r[1].id, r[3].id});
            s->record_attempt(r[0].id, 2, 1'700'000'000'000);
            ASSERT_EQ(2u, s->removals_pending());
            r[0].attempts = 2;
            r[0].next_attempt_ms = 1'700'000'000'000;
            want = {r[0], r[2], r[4]};
            s->close(std::chrono::steady_clock::now());
        }
        auto s = open_spool(settings_for(tmp / "spool", power));
        ASSERT_TRUE(s);
        EXPECT_EQ(3u, s->count());
        expect_all_same(want, s->read(0, 10));
    }
}

// Checks that the cutoff is exclusive and compares submission times, not ids. Of the times 500,
// 100, 300, 1000, 299 and 301, a cutoff of 100 removes nothing, and a cutoff of 300 removes 100
// and 299 but keeps 300 itself.
TEST(spool_store, expire_removes_exactly_the_records_submitted_before_the_cutoff) {
    temp_dir tmp;
    // Submission times out of id order, as after the clock was set back.
    const std::int64_t times[] = {500, 100, 300, 1000, 299, 301};
    std::vector<spool_record> r;
    std::vector<spool_record> kept;
    {
        auto s = open_spool(settings_for(tmp / "spool"));
        ASSERT_TRUE(s);
        for (std::int64_t t : times) {
            r.push_back(record("body" + std::to_string(t), t));
            ASSERT_EQ(spool_status::ok, s->insert(r.back()));
        }
        EXPECT_TRUE(s->expire(100).empty());
        // The ids come back in ascending order. The extra parentheses keep the preprocessor from
        // splitting the macro argument at the comma inside the braces.
        EXPECT_EQ((std::vector<std::int64_t>{r[1].id, r[4].id}), s->expire(300));
        EXPECT_TRUE(s->expire(300).empty());
        kept = {r[0], r[2], r[3], r[5]};
        EXPECT_EQ(4u, s->count());
        std::uint64_t bytes = 0;
        for (const auto& k : kept) bytes += stored_bytes(k);
        EXPECT_EQ(bytes, s->bytes());
        expect_all_same(kept, s->read(0, 10));
    }
    auto s = open_spool(settings_for(tmp / "spool"));
    ASSERT_TRUE(s);
    expect_all_same(kept, s->read(0, 10));
    // The reopened spool still knows the submission times. The result is ordered by id although
    // the times behind it run 500, 300, 1000, 301.
    EXPECT_EQ((std::vector<std::int64_t>{r[0].id, r[2].id, r[3].id, r[5].id}), s->expire(1'000'000));
    EXPECT_EQ(0u, s->count());
    EXPECT_EQ(0u, s->bytes());
}

TEST(spool_store, an_insert_past_the_bound_is_refused_and_writes_nothing) {
    // Up to 16 MB the disk's bound (three quarters of it, the WAL's allowance
    // apart) binds as soon as the byte bound for the smallest rows, which
    // cost three quarters of their size on disk, and first for 700-byte
    // ones.  Past 16 MB the allowance stays at 4 MB and the byte bound binds
    // alone; a bound between two multiples of the row's size shows that the
    // row that would cross it counts.
    const struct {
        std::size_t size;
        std::uint64_t bound;  // 0: room for 8 rows
        bool byte_bound;      // the byte bound is the one met
    } cases[] = {
        {0, 16u << 20, true},
        {0, (17u << 20) + spool_row_overhead / 2, true},
        {700, 0, false},
    };
    for (const auto& c : cases) {
        const std::size_t size = c.size;
        SCOPED_TRACE(testing::Message() << size << " bytes, bound " << c.bound);
        temp_dir tmp;
        const std::uint64_t one = size + spool_row_overhead;
        const auto settings = settings_for(tmp / "spool", false, c.bound > 0 ? c.bound : 8 * one);
        std::vector<spool_record> want;
        std::uint64_t bytes = 0;
        {
            auto s = open_spool(settings);
            ASSERT_TRUE(s);
            for (int i = 0; i < 400000; ++i) {
                spool_record r = record(random_bytes(size, static_cast<std::uint32_t>(i)));
                if (s->insert(r) != spool_status::ok) break;
                want.push_back(r);
            }
            ASSERT_GE(want.size(), 4u);
            bytes = s->bytes();
            EXPECT_EQ(want.size() * one, bytes);
            EXPECT_LE(bytes, settings.max_bytes);
            if (c.byte_bound) {
                EXPECT_GT(bytes + one, settings.max_bytes);  // the byte bound itself
            }
            spool_record more = record(random_bytes(size, 99));
            EXPECT_EQ(spool_status::full, s->insert(more));
            EXPECT_EQ(want.size(), s->count());
            EXPECT_EQ(bytes, s->bytes());
            if (size > 0) expect_all_same(want, s->read(0, 100));
        }
        // The bound holds after a reopen too, and a remove makes room.
        auto s = open_spool(settings);
        ASSERT_TRUE(s);
        spool_record r = record(random_bytes(size, 98));
        EXPECT_EQ(spool_status::full, s->insert(r));
        EXPECT_EQ(bytes, s->bytes());
        s->remove({want[0].id});
        EXPECT_TRUE(s->flush());
        EXPECT_EQ(spool_status::ok, s->insert(r));
        EXPECT_EQ(bytes, s->bytes());
    }
}

class spool_bound : public testing::TestWithParam<bool> {};

TEST_P(spool_bound, the_files_on_disk_stay_within_the_bound) {
    // Rows counted by their size alone would let the database file, with its
    // b-tree pages and index, grow past the bound: the pages in use count too.
    // Without a checkpoint between them (the housekeeping starved of CPU),
    // the inserts' commits alone must keep the WAL within its allowance.
    const bool housekeeping = GetParam();
    temp_dir tmp;
    const std::uint64_t bound = 2u << 20;
    auto s = open_spool(settings_for(tmp / "spool", false, bound));
    ASSERT_TRUE(s);
    int accepted = 0;
    std::uint64_t wal_largest = 0;
    for (int i = 0; i < 10000; ++i) {
        spool_record r = record(random_bytes(700, static_cast<std::uint32_t>(i)));
        if (s->insert(r) != spool_status::ok) break;
        // The dispatcher's housekeeping checkpoints as it goes (every 100 ms;
        // here every 20 events).
        if (++accepted % 20 == 0 && housekeeping) s->checkpoint();
        struct stat st {};
        if (::stat((tmp / "spool/spool.db-wal").c_str(), &st) == 0)
            wal_largest = std::max(wal_largest, static_cast<std::uint64_t>(st.st_size));
    }
    EXPECT_LE(wal_largest, bound / 4) << accepted << " events";
    ASSERT_GT(accepted, 100);
    ASSERT_LT(accepted, 10000);
    // After a complete checkpoint the next write starts the WAL over, cut
    // back to its allowance.
    s->checkpoint();
    spool_record more = record(random_bytes(700, 12345));
    EXPECT_EQ(s->insert(more), spool_status::full);
    std::uint64_t sizes[2] = {0, 0};
    const char* names[2] = {"spool.db", "spool.db-wal"};
    for (int i = 0; i < 2; ++i) {
        struct stat st {};
        if (::stat((tmp / "spool" + "/" + names[i]).c_str(), &st) == 0) sizes[i] = static_cast<std::uint64_t>(st.st_size);
    }
    // The database within the bound less the WAL's allowance (a quarter of
    // it here), a few pages over at most; both together within the bound.
    EXPECT_LE(sizes[0], bound - bound / 4 + (32u << 10)) << accepted << " events";
    EXPECT_LE(sizes[0] + sizes[1], bound + (32u << 10)) << accepted << " events, WAL " << sizes[1];
}

INSTANTIATE_TEST_SUITE_P(spool_store, spool_bound, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                             return i.param ? "checkpointed_as_it_goes" : "inserts_alone";
                         });

TEST(spool_store, concurrent_writers_share_commits_and_lose_nothing) {
    temp_dir tmp;
    // Synced commits, so that writers certainly queue behind one another.
    auto s = open_spool(settings_for(tmp / "spool", true));
    ASSERT_TRUE(s);
    constexpr int threads = 8, per_thread = 500;
    const std::uint64_t commits_before = s->commits();
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                spool_record r = record(std::to_string(t) + ":" + std::to_string(i) + std::string(200, 'p'));
                if (s->insert(r) != spool_status::ok) failures.fetch_add(1);
                // Every second one is delivered at once.
                if (i % 2 == 0) s->remove({r.id});
            }
        });
    for (auto& th : pool) th.join();
    EXPECT_EQ(0, failures.load());

    const int writes = threads * per_thread;
    const std::uint64_t commits = s->commits() - commits_before;
    EXPECT_LT(commits, static_cast<std::uint64_t>(writes));
    EXPECT_GT(commits, 0u);
    // The inserting threads committed inserts only: no removal rode on
    // them.  They checkpointed only when the WAL held half its allowance
    // (512 frames), never at its mark (32 frames; every commit writes one
    // frame at least).
    EXPECT_EQ(static_cast<std::size_t>(writes / 2), s->removals_pending());
    EXPECT_LT(s->checkpoints(), commits / 32) << commits << " commits";
    // A flush carries the removals (in passes, all of them) and checkpoints.
    EXPECT_TRUE(s->flush());
    EXPECT_EQ(0u, s->removals_pending());
    EXPECT_GE(s->checkpoints(), 1u);

    std::set<std::string> want;
    for (int t = 0; t < threads; ++t)
        for (int i = 1; i < per_thread; i += 2)
            want.insert(std::to_string(t) + ":" + std::to_string(i) + std::string(200, 'p'));
    auto all = read_all(*s);
    std::set<std::string> got;
    std::int64_t last = 0;
    for (const auto& r : all) {
        EXPECT_GT(r.id, last);
        last = r.id;
        got.insert(r.body);
    }
    EXPECT_EQ(all.size(), got.size());
    EXPECT_TRUE(want == got);
    EXPECT_EQ(want.size(), s->count());
    std::uint64_t bytes = 0;
    for (const auto& r : all) bytes += stored_bytes(r);
    EXPECT_EQ(bytes, s->bytes());
}

TEST(spool_store, durability_decides_whether_each_commit_syncs_the_wal) {
    // The probe is declared before any spool, because only connections opened while it is
    // registered go through it. Being declared first it is also destroyed last, after the spool
    // has closed its files.
    velmora_test::vfs_probe probe;
    ASSERT_TRUE(probe.ok());
    temp_dir tmp;
    {
        auto s = open_spool(settings_for(tmp / "process", false));
        ASSERT_TRUE(s);
        // synchronous=OFF: nothing is ever synced, checkpoints included.
        probe.wal_syncs = 0;
        // The counters are reset after the open, so that what opening itself does is not counted.
        probe.db_syncs = 0;
        fill(*s, 20, 100);
        s->checkpoint();
        EXPECT_EQ(0, probe.wal_syncs.load());
        EXPECT_EQ(0, probe.db_syncs.load());
    }
    auto s = open_spool(settings_for(tmp / "power", true));
    ASSERT_TRUE(s);
    probe.wal_syncs = 0;
    auto r = fill(*s, 20, 100);
    // A single thread inserts and waits for each result, so no two of the 20 inserts can share a
    // commit, and each needs at least one sync. More are allowed.
    EXPECT_GE(probe.wal_syncs.load(), 20);

    // Attempt counts and removals alone are not synced, but the next insert
    // is, with them; a checkpoint syncs the WAL and the database.
    probe.wal_syncs = 0;
    for (const auto& x : r) s->record_attempt(x.id, 1, 5000);
    s->remove({r[0].id});
    EXPECT_TRUE(s->flush());
    // Attempt counts and removals can be lost in a power failure without losing an event, so the
    // flush commits them without a sync. The insert that follows has to sync, and that sync covers
    // these earlier commits in the same WAL.
    EXPECT_EQ(0, probe.wal_syncs.load());
    fill(*s, 1, 100);
    EXPECT_GE(probe.wal_syncs.load(), 1);
    probe.db_syncs = 0;
    s->checkpoint();
    EXPECT_GE(probe.db_syncs.load(), 1);
}

TEST(spool_store, write_errors_keep_what_is_stored) {
    struct fault {
        const char* name;
        int code;
        int system_errno;
        spool_status insert_result;
        bool reported;  // a "Spool Error:" line for the insert
    } const faults[] = {
        {"SQLITE_FULL", SQLITE_FULL, ENOSPC, spool_status::full, false},
        {"I/O error from ENOSPC", SQLITE_IOERR_WRITE, ENOSPC, spool_status::full, false},
        {"I/O error", SQLITE_IOERR_WRITE, EIO, spool_status::failed, true},
    };
    // Inserts that are commits: power durability's (process durability's
    // go to the log, below).
    for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        velmora_test::vfs_probe probe;
        ASSERT_TRUE(probe.ok());
        temp_dir tmp;
        std::vector<spool_record> want;
        {
            auto s = open_spool(settings_for(tmp / "spool", true));
            ASSERT_TRUE(s);
            want = fill(*s, 3, 300);
            const std::uint64_t bytes = s->bytes();

            probe.fail_errno = f.system_errno;
            probe.fail_code = f.code;
            testing::internal::CaptureStderr();
            spool_record r = record("refused");
            EXPECT_EQ(f.insert_result, s->insert(r));
            std::string insert_text = testing::internal::GetCapturedStderr();
            // A removal that fails is kept (said once, however often it
            // is tried), and the removed event is not read again.
            testing::internal::CaptureStderr();
            s->remove({want[0].id});
            EXPECT_FALSE(s->flush());
            EXPECT_FALSE(s->flush());
            std::string remove_text = testing::internal::GetCapturedStderr();
            probe.fail_code = SQLITE_OK;

            if (f.reported)
                EXPECT_EQ(0u, insert_text.rfind("Spool Error:" + tmp / "spool/spool.db: ", 0)) << insert_text;
            else
                EXPECT_EQ("", insert_text);
            EXPECT_EQ(0u, remove_text.rfind("Spool Error:", 0)) << remove_text;
            EXPECT_EQ(1, std::count(remove_text.begin(), remove_text.end(), '\n'));
            EXPECT_EQ(3u, s->count());
            EXPECT_EQ(bytes, s->bytes());
            EXPECT_EQ(1u, s->removals_pending());
            want.erase(want.begin());
            expect_all_same(want, s->read(0, 10));

            // Once the disk recovers, so does the spool: the insert is
            // stored, the next flush carries the removal.
            spool_record ok = record("after");
            ASSERT_EQ(spool_status::ok, s->insert(ok));
            want.push_back(ok);
            EXPECT_EQ(1u, s->removals_pending());
            EXPECT_TRUE(s->flush());
            EXPECT_EQ(0u, s->removals_pending());
            EXPECT_EQ(3u, s->count());
        }
        auto s = open_spool(settings_for(tmp / "spool", true));
        ASSERT_TRUE(s);
        expect_all_same(want, s->read(0, 10));
    }
}

// With process durability an insert is an append to the log, which a
// failing database does not stop: moving the log into it fails (said once,
// however often it is tried), its events are read from the log meanwhile,
// no removal runs past them, and the next move after the disk recovers
// takes them in.
TEST(spool_store, a_failing_database_keeps_inserts_in_the_log) {
    const struct {
        const char* name;
        int code;
        int system_errno;
    } faults[] = {
        {"SQLITE_FULL", SQLITE_FULL, ENOSPC},
        {"I/O error", SQLITE_IOERR_WRITE, EIO},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        velmora_test::vfs_probe probe;
        ASSERT_TRUE(probe.ok());
        temp_dir tmp;
        std::vector<spool_record> want;
        {
            auto s = open_spool(settings_for(tmp / "spool"));
            ASSERT_TRUE(s);
            want = fill(*s, 3, 300);
            ASSERT_TRUE(s->flush());  // in the database

            probe.fail_errno = f.system_errno;
            probe.fail_code = f.code;
            testing::internal::CaptureStderr();
            auto logged = fill(*s, 2, 300, 50);
            want.insert(want.end(), logged.begin(), logged.end());
            s->remove({want[0].id, want[3].id});  // one in the database, one in the log
            EXPECT_FALSE(s->flush());
            EXPECT_FALSE(s->flush());
            std::string text = testing::internal::GetCapturedStderr();
            EXPECT_EQ(0u, text.rfind("Spool Error:" + tmp / "spool/spool.db: ", 0)) << text;
            EXPECT_EQ(1, std::count(text.begin(), text.end(), '\n')) << text;
            EXPECT_EQ(5u, s->count());
            EXPECT_EQ(2u, s->removals_pending());
            want.erase(want.begin() + 3);
            want.erase(want.begin());
            expect_all_same(want, read_all(*s, 2));

            probe.fail_code = SQLITE_OK;
            spool_record more = record("after", 2000);
            ASSERT_EQ(spool_status::ok, s->insert(more));
            want.push_back(more);
            EXPECT_TRUE(s->flush());
            EXPECT_EQ(0u, s->removals_pending());
            EXPECT_EQ(4u, s->count());
            expect_all_same(want, read_all(*s, 2));
        }
        auto s = open_spool(settings_for(tmp / "spool"));
        ASSERT_TRUE(s);
        EXPECT_EQ(4u, s->recovered());
        expect_all_same(want, s->read(0, 10));
    }
}

// Kills at random moments of inserts, removals and moves of the log: every
// event whose insert returned, and was not removed, is there after each
// restart, once.
TEST(spool_log, kills_at_random_moments_lose_no_accepted_event) {
    temp_dir tmp;
    const std::string dir = tmp / "spool";
    std::set<std::int64_t> kept;
    std::mt19937 rng(11);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        int ids = -1;
        const pid_t pid = spool_child(dir, ids, [](spool& s, int out) {
            // Each line: "+id" once its insert returned, "-id" once removed.
            for (int i = 0; i < 200000; ++i) {
                spool_record r = record(random_bytes(300, static_cast<std::uint32_t>(i)), 1000 + i);
                if (s.insert(r) != spool_status::ok) return 2;
                std::string line = "+" + std::to_string(r.id) + "\n";
                if (i % 3 == 0) {
                    s.remove({r.id});
                    line += "-" + std::to_string(r.id) + "\n";
                }
                if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 3;
                if (i % 7 == 0) s.flush();
            }
            return 4;
        });
        ASSERT_GE(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 40));
        ::kill(pid, SIGKILL);
        std::string lines;
        for (char buf[4096];;) {
            ssize_t n = ::read(ids, buf, sizeof buf);
            if (n <= 0) break;
            lines.append(buf, static_cast<std::size_t>(n));
        }
        ::close(ids);
        const int status = velmora_test::wait_child(pid, 10s);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
        std::set<std::int64_t> removed;
        for (std::size_t at = 0; at < lines.size();) {
            std::size_t end = lines.find('\n', at);
            if (end == std::string::npos) break;  // cut by the kill
            const std::int64_t id = std::stoll(lines.substr(at + 1, end - at - 1));
            (lines[at] == '+' ? kept : removed).insert(id);
            at = end + 1;
        }
        for (std::int64_t id : removed) kept.erase(id);

        auto s = open_spool(settings_for(dir));
        ASSERT_TRUE(s);
        auto all = read_all(*s);
        std::set<std::int64_t> stored;
        for (const auto& r : all) EXPECT_TRUE(stored.insert(r.id).second) << "id " << r.id << " twice";
        EXPECT_EQ(stored.size(), s->count());
        std::size_t lost = 0;
        for (std::int64_t id : kept) lost += stored.count(id) == 0;
        EXPECT_EQ(0u, lost) << "of " << kept.size();
        // What stays pending for the next round: the stored events, less
        // those the child removed (a removal not committed brings one back).
        kept.clear();
        for (const auto& r : all) kept.insert(r.id);
        for (std::int64_t id : removed) kept.erase(id);
    }
}

// Events that end while the log moves (removed by other threads as soon as
// they are stored, as fast deliveries are) never come back.
TEST(spool_log, events_ended_around_a_move_stay_ended) {
    temp_dir tmp;
    auto s = open_spool(settings_for(tmp / "spool"));
    ASSERT_TRUE(s);
    std::atomic<bool> stop{false};
    std::thread keeper([&] {
        for (int i = 0; i < 100000 && !stop.load(); ++i) s->flush();
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                spool_record r = record(random_bytes(200, static_cast<std::uint32_t>(t * 10000 + i)));
                if (s->insert(r) == spool_status::ok) s->remove({r.id});
            }
        });
    for (auto& w : writers) w.join();
    stop = true;
    keeper.join();
    EXPECT_TRUE(s->flush());
    EXPECT_TRUE(s->flush());
    EXPECT_EQ(0u, s->count());
    EXPECT_EQ(0u, s->bytes());
    EXPECT_TRUE(read_all(*s).empty());
    s.reset();
    s = open_spool(settings_for(tmp / "spool"));
    ASSERT_TRUE(s);
    EXPECT_EQ(0u, s->recovered());
}

// A record cut by a kill inside its write() ends the log: the records
// before it are recovered, nothing after it is made up.
TEST(spool_log, a_torn_record_ends_what_is_recovered) {
    temp_dir tmp;
    const std::string dir = tmp / "spool";
    std::vector<spool_record> want;
    const int code = in_child([&] {
        std::string error;
        auto s = spool::open(settings_for(dir), error);
        if (!s) return 1;
        for (int i = 0; i < 3; ++i) {
            spool_record r = record(random_bytes(300, static_cast<std::uint32_t>(i)), 1000 + i);
            if (s->insert(r) != spool_status::ok) return 2;
        }
        ::_exit(0);  // as a kill: no close, the records stay in the log
    });
    ASSERT_EQ(0, code);
    const std::string log = read_whole(dir + "/log-0");
    ASSERT_GT(log.size(), 0u);
    // The first record again, cut short, as a kill inside write() leaves it.
    const std::size_t one = log.size() / 3;
    ASSERT_TRUE(write_whole(dir + "/log-0", log + log.substr(0, one - 5)));

    auto s = open_spool(settings_for(dir));
    ASSERT_TRUE(s);
    EXPECT_EQ(3u, s->recovered());
    auto all = read_all(*s);
    ASSERT_EQ(3u, all.size());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(all[static_cast<std::size_t>(i)].body == random_bytes(300, static_cast<std::uint32_t>(i)));
    // The log is empty again: its events are in the database.
    EXPECT_EQ(0u, read_whole(dir + "/log-0").size());
}

TEST(spool_store, checkpoint_copies_the_wal_into_the_database_file) {
    temp_dir tmp;
    auto s = open_spool(settings_for(tmp / "spool"));
    ASSERT_TRUE(s);
    // Checkpoints beside writers.
    std::atomic<bool> stop{false};
    // Runs checkpoints while the main thread inserts, as housekeeping would. Both the flag and the
    // limit of 2000 rounds can end it.
    std::thread housekeeping([&] {
        for (int i = 0; i < 2000 && !stop.load(); ++i) {
            s->checkpoint();
            std::this_thread::sleep_for(1ms);
        }
    });
    fill(*s, 50, 300);
    stop = true;
    housekeeping.join();
    // Runs after the last insert and after the other thread has ended, so no commit can land
    // behind it and stay in the WAL alone.
    s->checkpoint();

    // The database file alone, without its WAL, holds every event.
    ASSERT_TRUE(write_whole(tmp / "copy.db", read_whole(tmp / "spool/spool.db")));
    sqlite3* db = nullptr;
    // SQLite looks for a WAL named after the file it opens, so the copy under another name cannot
    // borrow the spool's. What the query counts is in the database file itself.
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2((tmp / "copy.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr));
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "SELECT count(*) FROM events", -1, &st, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(st));
    EXPECT_EQ(50, sqlite3_column_int(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
}

TEST(spool_store, the_wal_starts_over_although_commits_land_during_every_checkpoint) {
    velmora_test::vfs_probe probe;
    ASSERT_TRUE(probe.ok());
    temp_dir tmp;
    const std::string dir = tmp / "spool";
    std::vector<std::thread> writers;
    // Each time a checkpoint syncs the database, another thread commits an
    // event: no checkpoint ever finds the WAL still as it was when it began.
    // (Behind a catch-up, the insert waits; so is the wait for it bounded.)
    std::unique_ptr<spool> s;
    // Keeps the callback idle until the spool is open: before that, a sync would start a thread
    // that uses a null pointer.
    std::atomic<bool> armed{false};
    probe.on_db_sync = [&] {
        if (!armed.load()) return;
        // Shared between the callback and its thread, because the callback may stop waiting after
        // about 50 ms while the insert is still queued. A local flag would be gone when the thread
        // sets it.
        auto done = std::make_shared<std::atomic<bool>>(false);
        writers.emplace_back([&s, done] {
            spool_record r = record("during a checkpoint");
            s->insert(r);
            done->store(true);
        });
        for (int i = 0; i < 50 && !done->load(); ++i) std::this_thread::sleep_for(1ms);
    };
    s = open_spool(settings_for(dir));
    ASSERT_TRUE(s);
    armed = true;
    // Fifteen cycles write about 30 MiB of WAL in total. A WAL that only grew would pass the 12
    // MiB allowed at the end, while one that starts over stays near the size of a few cycles.
    off_t largest = 0;
    for (int cycle = 0; cycle < 15; ++cycle) {
        fill(*s, 200, 700);  // some 2 MiB of WAL
        s->checkpoint();
        struct stat st;
        ASSERT_EQ(0, ::stat((dir + "/spool.db-wal").c_str(), &st));
        largest = std::max(largest, st.st_size);
    }
    // The order of this shutdown matters. Disarming comes first, so that no new writer starts; the
    // writers are joined while the spool they use still exists; and the callback is cleared once
    // the spool has closed its connection.
    armed = false;
    for (auto& w : writers) w.join();
    s.reset();
    probe.on_db_sync = nullptr;
    // Started over, the WAL reuses its file from the beginning.
    EXPECT_LT(largest, 12 << 20);
}

TEST(spool_lock, a_second_open_in_the_same_process_is_refused) {
    temp_dir tmp;
    const std::string dir = tmp / "spool";
    auto first = open_spool(settings_for(dir));
    ASSERT_TRUE(first);
    const std::string pid = std::to_string(::getpid());
    // The same directory by another name too.
    for (const std::string& name : {dir, dir + "/."}) {
        std::string error;
        EXPECT_FALSE(spool::open(settings_for(name), error));
        EXPECT_EQ("Spool Error:" + name + ": in use by process " + pid, error);
    }
    // The refused opens did not drop the first one's lock.
    const int code = in_child([&] {
        std::string error;
        return spool::open(settings_for(dir), error) ? 0 : 1;
    });
    EXPECT_EQ(1, code);
    first.reset();
    EXPECT_TRUE(open_spool(settings_for(dir)));
}

TEST(spool_lock, a_forked_child_is_refused_with_the_parents_pid) {
    temp_dir tmp;
    const std::string dir = tmp / "spool";
    auto parent = open_spool(settings_for(dir));
    ASSERT_TRUE(parent);
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    int code = in_child([&] {
        std::string error;
        bool opened = static_cast<bool>(spool::open(settings_for(dir), error));
        (void)!::write(fds[1], error.data(), error.size());
        return opened ? 1 : 0;
    });
    ::close(fds[1]);
    std::string error = read_pipe(fds[0], 4096, 5s);
    ::close(fds[0]);
    EXPECT_EQ(0, code);
    EXPECT_EQ("Spool Error:" + dir + ": in use by process " + std::to_string(::getpid()), error);
    // The child left the parent's spool as it was.
    spool_record r = record("still mine");
    EXPECT_EQ(spool_status::ok, parent->insert(r));
    EXPECT_EQ(1u, parent->count());
}

TEST(spool_lock, a_killed_holder_leaves_no_stale_lock_and_its_events) {
    temp_dir tmp;
    const std::string dir = tmp / "spool";
    int ready = -1;
    const pid_t pid = spool_child(dir, ready, [](spool& s, int out) {
        for (int i = 0; i < 10; ++i) {
            spool_record r = record(random_bytes(700, static_cast<std::uint32_t>(i)), 1000 + i);
            if (s.insert(r) != spool_status::ok) return 2;
        }
        (void)!::write(out, "r", 1);
        ::sleep(30);  // killed long before
        return 3;
    });
    ASSERT_GE(pid, 0);
    const bool child_ready = read_pipe(ready, 1, 10s) == "r";
    ::close(ready);

    std::string error;
    EXPECT_FALSE(spool::open(settings_for(dir), error));
    EXPECT_EQ("Spool Error:" + dir + ": in use by process " + std::to_string(pid), error);
    ::kill(pid, SIGKILL);
    int status = velmora_test::wait_child(pid, 10s);
    ASSERT_TRUE(child_ready);
    EXPECT_TRUE(WIFSIGNALED(status));

    auto s = open_spool(settings_for(dir));
    ASSERT_TRUE(s);
    EXPECT_EQ(10u, s->recovered());
    auto all = s->read(0, 100);
    ASSERT_EQ(10u, all.size());
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(all[static_cast<std::size_t>(i)].body ==
                    random_bytes(700, static_cast<std::uint32_t>(i)));
}

TEST(spool_directory, is_created_with_mode_0700) {
    temp_dir tmp;
    auto s = open_spool(settings_for(tmp / "spool"));
    ASSERT_TRUE(s);
    struct stat st;
    ASSERT_EQ(0, ::stat((tmp / "spool").c_str(), &st));
    // The mask drops the file type bits, which st_mode holds beside the permissions.
    EXPECT_EQ(0700u, st.st_mode & 0777);
}

TEST(spool_directory, that_cannot_be_created_or_written_fails_open) {
    temp_dir tmp;
    ASSERT_TRUE(write_whole(tmp / "file", "x"));
    // uid 65534 may enter both, and write in neither.
    ASSERT_EQ(0, ::chmod(tmp.path().c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((tmp / "shared").c_str(), 0755));
    // The mode passed to mkdir is cut by the umask, so it is set once more explicitly.
    ASSERT_EQ(0, ::chmod((tmp / "shared").c_str(), 0755));
    struct bad_dir {
        std::string dir;
        bool unprivileged;  // opened by uid 65534, which may not write in `shared`
        std::string error;
    } const cases[] = {
        {tmp / "missing/spool", false,
         "Spool Error:" + tmp / "missing/spool" + ": No such file or directory"},
        {tmp / "file", false, "Spool Error:" + tmp / "file" + ": Not a directory"},
        {tmp / "shared/spool", true, "Spool Error:" + tmp / "shared/spool" + ": Permission denied"},
        {tmp / "shared", true,
         "Spool Error:" + tmp / "shared" + ": owned by uid 0, not by this process's uid 65534"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        // Leaves out just this case; a GTEST_SKIP would end the test and lose the remaining ones.
        if (c.unprivileged && ::geteuid() != 0) {
            std::printf("skipped %s: needs root to switch to uid 65534\n", c.dir.c_str());
            continue;
        }
        int fds[2];
        ASSERT_EQ(0, ::pipe(fds));
        int code = in_child([&] {
            // The group has to change first, since a process that has given up root may no longer
            // change it. Done in the child because it cannot be undone, with exit code 2 for a
            // failed switch.
            if (c.unprivileged && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 2;
            std::string error;
            bool opened = static_cast<bool>(spool::open(settings_for(c.dir), error));
            (void)!::write(fds[1], error.data(), error.size());
            return opened ? 1 : 0;
        });
        ::close(fds[1]);
        std::string error = read_pipe(fds[0], 4096, 5s);
        ::close(fds[0]);
        EXPECT_EQ(0, code);
        EXPECT_EQ(c.error, error);
    }
}

// The page numbers of a spool's b-trees, from its closed database file.
struct layout {
    int table_root = 0;
    int index_root = 0;
    int first_leaf = 0;  // the table's leaf holding its lowest ids
    int last_leaf = 0;   // the one holding the highest
};

// Reads the file directly, so the spool must be closed and its pages written back to the database
// file. It assumes 4096-byte pages and a table of two levels, where the children of the root are
// leaves. If the root is itself a leaf, both leaf numbers stay 0, which callers check for.
layout layout_of(const std::string& path) {
    layout l;
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT name, rootpage FROM sqlite_schema", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        (name == "events" ? l.table_root : l.index_root) = sqlite3_column_int(st, 1);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    const std::string file = read_whole(path);
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(file.at(at)); };
    // SQLite stores its integers with the high byte first: the bytes 00 00 01 02 give 258.
    auto u32 = [&](std::size_t at) {
        return static_cast<int>(byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3));
    };
    // An interior table page (0x05): the first cell starts with the left
    // child; the right-most child follows the page's header.
    const std::size_t root = static_cast<std::size_t>(l.table_root - 1) * 4096;
    if (byte(root) == 0x05) {
        // The header of an interior page takes 12 bytes, and the array of two-byte cell offsets
        // follows it. Its first entry, say 0f f8, puts the first cell at 4088 within the page, and
        // the cell begins with the child's page number.
        l.first_leaf = u32(root + (byte(root + 12) << 8 | byte(root + 13)));
        l.last_leaf = u32(root + 8);
    }
    return l;
}

// Page 1 starts at offset 0 and page 3 at 8192.
std::size_t page_offset(int page) { return static_cast<std::size_t>(page - 1) * 4096; }

// For each kind of damage: fill a spool, close it, spoil its file, open it again and check both
// the outcome and the exact text on stderr. Damage noticed at open moves the file aside and starts
// empty; damage that open can live with keeps whatever is still readable.
TEST(spool_recovery, an_unreadable_database_never_stops_open) {
    enum outcome {
        fresh,        // taken as a new, empty database
        moved,        // moved aside, replaced by a fresh spool
        kept_bodies,  // every event kept, one body changed (SQLite cannot see it)
        kept_leaf,    // kept; the events of the damaged leaf cannot be read, the others can
    };
    // `apply` may change the contents in `file`, which are then written back, or act on the path
    // itself. The contents are not written back when the path is no longer a regular file.
    struct damage {
        const char* name;
        std::function<void(const std::string& db, std::string& file, const layout& l)> apply;
        outcome expect;
        const char* sqlite_text;  // for `moved`
    } const cases[] = {
        {"empty file", [](auto&, std::string& f, auto&) { f.clear(); }, fresh, ""},
        {"text", [](auto&, std::string& f, auto&) { f = std::string(3000, 'x'); }, moved,
         "file is not a database"},
        {"random bytes over the header",
         [](auto&, std::string& f, auto&) { f.replace(0, 100, random_bytes(100, 3)); }, moved,
         "file is not a database"},
        {"truncated inside the header", [](auto&, std::string& f, auto&) { f.resize(50); }, moved,
         "database disk image is malformed"},
        {"truncated to the first page", [](auto&, std::string& f, auto&) { f.resize(4096); }, moved,
         "database disk image is malformed"},
        {"truncated in the middle of the table",
         [](auto&, std::string& f, auto&) { f.resize(f.size() / 2 + 100); }, moved,
         "database disk image is malformed"},
        {"table's root page damaged",
         [](auto&, std::string& f, const layout& l) { f[page_offset(l.table_root)] = 0x77; }, moved,
         "database disk image is malformed"},
        {"newest leaf damaged",
         [](auto&, std::string& f, const layout& l) { f[page_offset(l.last_leaf)] = 0x77; }, moved,
         "database disk image is malformed"},
        {"oldest leaf damaged",
         [](auto&, std::string& f, const layout& l) { f[page_offset(l.first_leaf)] = 0x77; }, kept_leaf, ""},
        {"bytes flipped inside a body",
         [](auto&, std::string& f, const layout& l) {
             // XOR with a non-zero value changes each of the 16 bytes. They lie within a stored
             // body and not in the page's structure, and SQLite keeps no checksum over it, so the
             // page still reads as valid.
             for (std::size_t i = 0; i < 16; ++i) f[page_offset(l.first_leaf) + 3000 + i] ^= 0x5a;
         },
         kept_bodies, ""},
        {"a directory in place of the file",
         [](const std::string& db, std::string& f, auto&) {
             ::unlink(db.c_str());
             ::mkdir(db.c_str(), 0700);
             f.clear();
         },
         moved, "unable to open database file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir tmp;
        const std::string dir = tmp / "spool";
        const std::string db = dir + "/spool.db";
        std::vector<spool_record> want;
        {
            auto s = open_spool(settings_for(dir));
            ASSERT_TRUE(s);
            want = fill(*s, 200);
        }
        // Taken after the scope has closed the spool. The two checks that follow make sure the
        // table has several leaves, as otherwise the oldest-leaf and newest-leaf cases would
        // damage the same page.
        const layout l = layout_of(db);
        ASSERT_GT(l.first_leaf, 0);
        ASSERT_NE(l.first_leaf, l.last_leaf);
        std::string file = read_whole(db);
        c.apply(db, file, l);
        struct stat st;
        const bool is_file = ::stat(db.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        if (is_file) {
            ASSERT_TRUE(write_whole(db, file));
        }

        // The name of a moved file ends in the time in seconds. Taking the time on both sides of
        // the open gives the range to search, so a second that turns over in between does not
        // matter.
        const long long before = std::time(nullptr);
        testing::internal::CaptureStderr();
        std::string error;
        auto s = spool::open(settings_for(dir), error);
        std::string text = testing::internal::GetCapturedStderr();
        const long long after = std::time(nullptr);
        ASSERT_TRUE(s) << error;

        if (c.expect == moved) {
            EXPECT_EQ(1u, s->corrupt_moved_aside());
            EXPECT_EQ(0u, s->count());
            EXPECT_EQ(0u, s->recovered());
            std::string moved_to;
            for (long long t = before; t <= after; ++t)
                if (::access((db + ".corrupt-" + std::to_string(t)).c_str(), F_OK) == 0)
                    moved_to = db + ".corrupt-" + std::to_string(t);
            ASSERT_FALSE(moved_to.empty()) << text;
            EXPECT_EQ(
                "Spool: " + db + " is unreadable (" + c.sqlite_text + "); moved aside as " + moved_to + "\n",
                text);
            if (is_file) {
                EXPECT_TRUE(read_whole(moved_to) == file);
            }
        } else {
            EXPECT_EQ(0u, s->corrupt_moved_aside());
            EXPECT_EQ("", text);
        }
        switch (c.expect) {
        case fresh:
            EXPECT_EQ(0u, s->count());
            break;
        case moved:
            break;
        case kept_bodies: {
            auto got = read_all(*s, 50);
            ASSERT_EQ(200u, got.size());
            int differ = 0;
            // Each comparison adds 0 or 1, so the sum is the number of changed bodies.
            for (std::size_t i = 0; i < got.size(); ++i) differ += got[i].body != want[i].body;
            EXPECT_EQ(1, differ);
            break;
        }
        case kept_leaf: {
            // Counted at open: the events that can be read.
            const std::uint64_t counted = s->count();
            testing::internal::CaptureStderr();
            auto got = read_all(*s, 50);
            std::string read_text = testing::internal::GetCapturedStderr();
            EXPECT_EQ("Spool Error:" + db + ": database disk image is malformed\n", read_text);
            // The readable ones all come, as stored; the missing ones are the oldest.
            ASSERT_GT(got.size(), 150u);
            // A 4096-byte leaf holds at most five 700-byte bodies, so one lost leaf costs few of
            // the 200 records, well within the limit of 150 above.
            ASSERT_LT(got.size(), 200u);
            EXPECT_EQ(got.size(), counted);
            // Compares with the tail of the expected records: if 195 came back, they must equal
            // those from index 5 on.
            expect_all_same(
                std::vector<spool_record>(want.end() - static_cast<std::ptrdiff_t>(got.size()), want.end()),
                got);
            break;
        }
        }
        // Whatever happened, the spool takes events, and they survive a reopen.
        spool_record r = record("after");
        ASSERT_EQ(spool_status::ok, s->insert(r));
        const std::uint64_t count = s->count();
        // Closes the spool first, because the directory cannot be opened a second time while it is
        // held.
        s.reset();
        auto again = open_spool(settings_for(dir));
        ASSERT_TRUE(again);
        EXPECT_EQ(0u, again->corrupt_moved_aside());
        EXPECT_EQ(count, again->count());
    }
}

// A removal that runs into a damaged page must not take down the inserts that share its
// transaction. It is reported once and given up, while all three inserts succeed.
TEST(spool_recovery, a_write_that_hits_a_damaged_page_fails_alone) {
    temp_dir tmp;
    const std::string dir = tmp / "spool";
    std::vector<spool_record> want;
    {
        auto s = open_spool(settings_for(dir));
        ASSERT_TRUE(s);
        want = fill(*s, 200);
    }
    const layout l = layout_of(dir + "/spool.db");
    ASSERT_GT(l.first_leaf, 0);
    std::string file = read_whole(dir + "/spool.db");
    file[page_offset(l.first_leaf)] = 0x77;
    ASSERT_TRUE(write_whole(dir + "/spool.db", file));

    velmora_test::vfs_probe probe;
    ASSERT_TRUE(probe.ok());
    // Opened with synced commits, since the delay set below works only in a sync, and after the
    // probe is registered.
    auto s = open_spool(settings_for(dir, true));
    ASSERT_TRUE(s);
    // One insert holds its commit open in a slow sync; the remove of the
    // oldest (unreadable) event and a second insert queue behind it and
    // share the next transaction.
    const std::uint64_t before = s->count();
    probe.sync_delay_ms = 200;
    std::thread first([&] {
        spool_record r = record("first");
        EXPECT_EQ(spool_status::ok, s->insert(r));
    });
    // The first insert is about 50 ms into its 200 ms sync when the next thread starts, and some
    // 20 ms later the last insert joins it. Both are then waiting when that sync ends.
    std::this_thread::sleep_for(50ms);
    testing::internal::CaptureStderr();
    std::thread bad([&] {
        s->remove({want[0].id});
        spool_record r = record("carrier");
        EXPECT_EQ(spool_status::ok, s->insert(r));
    });
    // Lets "carrier" queue ahead of "second", on which the order of ids checked at the end
    // depends.
    std::this_thread::sleep_for(20ms);
    spool_record second = record("second");
    EXPECT_EQ(spool_status::ok, s->insert(second));
    first.join();
    bad.join();
    s->flush();  // given up: not tried again
    s->flush();
    probe.sync_delay_ms = 0;
    std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ("Spool Error:" + dir + "/spool.db: database disk image is malformed\n", text);
    // Three inserts were added and nothing was taken off: the event whose removal failed was
    // unreadable at open, so it was not part of the earlier count.
    EXPECT_EQ(before + 3, s->count());
    EXPECT_EQ(0u, s->removals_pending());
    auto last = s->read(want.back().id, 10);
    ASSERT_EQ(3u, last.size());
    EXPECT_EQ("second", last.back().body);
}

TEST(spool_recovery, moving_aside_keeps_earlier_copies_and_takes_the_wal_along) {
    temp_dir tmp;
    const std::string dir = tmp / "spool";
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0700));
    const std::string db = dir + "/spool.db";
    ASSERT_TRUE(write_whole(db, std::string(5000, 'x')));
    ASSERT_TRUE(write_whole(db + "-wal", "wal bytes"));
    // Earlier copies under every name the next few seconds would give.
    const long long now = std::time(nullptr);
    for (long long t = now; t < now + 5; ++t)
        ASSERT_TRUE(write_whole(db + ".corrupt-" + std::to_string(t), "old"));

    testing::internal::CaptureStderr();
    auto s = open_spool(settings_for(dir));
    std::string text = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s);
    EXPECT_EQ(1u, s->corrupt_moved_aside());
    std::string moved_to;
    for (long long t = now; t < now + 5; ++t) {
        const std::string base = db + ".corrupt-" + std::to_string(t);
        EXPECT_EQ("old", read_whole(base));
        // With the plain name taken, the copy must get the suffix ".1". Five names are prepared
        // because the second in which the open happens is not known beforehand.
        if (::access((base + ".1").c_str(), F_OK) == 0) moved_to = base + ".1";
    }
    ASSERT_FALSE(moved_to.empty()) << text;
    EXPECT_EQ(std::string(5000, 'x'), read_whole(moved_to));
    // The WAL has to follow under the matching name, as SQLite would look for it there, and must
    // not be left for the fresh database to find.
    EXPECT_EQ("wal bytes", read_whole(moved_to + "-wal"));
    EXPECT_NE(std::string::npos, text.find("moved aside as " + moved_to + "\n"));
}

// The child reports through its exit code, because gtest failures recorded in a forked process do
// not reach the parent. 10 means the disk could not be set up and skips the test; 11 to 18 name
// the check that failed.
TEST(spool_disk, a_full_disk_refuses_inserts_and_keeps_the_stored_events) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    temp_dir tmp;
    const std::string mnt = tmp / "mnt";
    ASSERT_EQ(0, ::mkdir(mnt.c_str(), 0700));
    // In a mount namespace of its own, so the tmpfs goes away with the child.
    int code = in_child([&] {
        if (::unshare(CLONE_NEWNS) != 0) return 10;
        // Has to come before the mount: with shared propagation the tmpfs would appear in the
        // parent's namespace as well and stay there.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 10;
        if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0) return 10;
        const auto settings = settings_for(mnt + "/spool");
        std::vector<std::string> stored;
        {
            std::string error;
            auto s = spool::open(settings, error);
            if (!s) return 11;
            spool_status last = spool_status::ok;
            // The disk has 262144 bytes and the spool's own bound is 64 MiB, so it is the disk
            // that refuses. The 5000 records would need about 3.5 MB, so the loop ends early.
            for (int i = 0; i < 5000 && last == spool_status::ok; ++i) {
                spool_record r = record(random_bytes(700, static_cast<std::uint32_t>(i)));
                last = s->insert(r);
                if (last == spool_status::ok) stored.push_back(r.body);
            }
            if (last != spool_status::full) return 12;
            if (stored.size() < 10) return 13;
            spool_record r = record(random_bytes(700, 9999));
            if (s->insert(r) != spool_status::full) return 14;
            if (s->count() != stored.size()) return 15;
        }
        std::string error;
        // The disk is still full at this point, so opening has to succeed without room to spare
        // and bring back each accepted record in order.
        auto s = spool::open(settings, error);
        if (!s) return 16;
        auto all = read_all(*s);
        if (all.size() != stored.size()) return 17;
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i].body != stored[i]) return 18;
        return 0;
    });
    if (code == 10) GTEST_SKIP() << "cannot mount a tmpfs in a new mount namespace here";
    EXPECT_EQ(0, code);
}

}  // namespace
