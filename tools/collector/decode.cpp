// Payload decoding with the library's own field table, and the outcome of a request.
#include <algorithm>
#include <array>
#include <unordered_map>

#include "collector.h"
#include "reporting/field_table.h"
#include "text.h"

namespace velmora_collector {

namespace {

using velmora_detail::field_count;
using velmora_detail::fields;

constexpr std::size_t no_field = field_count;

// Positions in the table, ordered by wire code, for a binary search.
constexpr std::array<std::size_t, field_count> by_code = [] {
    std::array<std::size_t, field_count> idx{};
    for (std::size_t i = 0; i < field_count; ++i) idx[i] = i;
    for (std::size_t i = 1; i < field_count; ++i)
        for (std::size_t j = i; j > 0 && fields[idx[j]].code < fields[idx[j - 1]].code; --j) {
            std::size_t t = idx[j];
            idx[j] = idx[j - 1];
            idx[j - 1] = t;
        }
    return idx;
}();

// Position of a wire code in the table, or no_field.
std::size_t table_index(std::string_view code) {
    auto it = std::lower_bound(by_code.begin(), by_code.end(), code,
                               [](std::size_t i, std::string_view c) { return fields[i].code < c; });
    if (it == by_code.end() || fields[*it].code != code) return no_field;
    return *it;
}

bool has_custom_prefix(std::string_view key) {
    return starts_with(key, "a_") || starts_with(key, "d_") || starts_with(key, "m_") || starts_with(key, "ea_");
}

// One or two lower-case letters: the shape of a wire code.
bool looks_like_code(std::string_view key) {
    if (key.empty() || key.size() > 2) return false;
    for (char c : key)
        if (c < 'a' || c > 'z') return false;
    return true;
}

// At most this many problems are listed per event; a summary line says how
// many more there were, so that a hostile payload cannot multiply memory.
constexpr std::size_t max_problems = 100;

class problem_list {
public:
    explicit problem_list(std::vector<std::string>& out) : out_(out) {}
    void add(std::string p) {
        if (out_.size() < max_problems)
            out_.push_back(std::move(p));
        else
            ++dropped_;
    }
    void close() {
        if (dropped_ > 0) out_.push_back(std::to_string(dropped_) + " more problems not listed");
    }

private:
    std::vector<std::string>& out_;
    std::size_t dropped_ = 0;
};

std::string describe(std::size_t index) {
    return std::string(fields[index].code) + " (" + std::string(fields[index].name) + ")";
}

// Reports the fewest standard fields out of table order: those outside the
// longest run that is in table order, so that one misplaced (or smuggled)
// field is one problem, not one for every field after it.
void report_order(const std::vector<std::pair<std::size_t, std::string>>& sent, problem_list& problems) {
    const std::size_t n = sent.size();  // at most field_count: first occurrences only
    // As the library sends them: all in order, nothing to report.
    bool ordered = true;
    for (std::size_t i = 1; i < n && ordered; ++i) ordered = sent[i - 1].first < sent[i].first;
    if (ordered) return;
    std::vector<std::size_t> length(n, 1), before(n, n);
    std::size_t best = n;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j)
            if (sent[j].first < sent[i].first && length[j] + 1 > length[i]) {
                length[i] = length[j] + 1;
                before[i] = j;
            }
        if (best == n || length[i] > length[best]) best = i;
    }
    std::vector<bool> in_order(n, false);
    for (std::size_t i = best; i < n; i = before[i]) in_order[i] = true;
    for (std::size_t i = 0; i < n; ++i) {
        if (in_order[i]) continue;
        std::string where = sent[i].second.empty() ? "first" : "after " + quoted(sent[i].second);
        problems.add("standard field " + describe(sent[i].first) + " is out of table order (sent " + where + ")");
    }
}

}  // namespace

const std::string* event::standard_value(std::string_view name) const noexcept {
    for (const auto& f : standard)
        if (f.name == name) return &f.value;
    return nullptr;
}

const std::string* event::custom_value(std::string_view key) const noexcept {
    for (const auto& f : custom)
        if (f.key == key) return &f.value;
    return nullptr;
}

event decode_payload(std::string_view payload) {
    event e;
    problem_list problems(e.problems);
    if (payload.empty()) problems.add("empty payload");

    std::array<std::size_t, field_count> seen{};  // occurrences of each standard field
    std::unordered_map<std::string, std::size_t> custom_seen;
    std::vector<std::string> repeated;            // keys sent more than once, in order of first repeat
    std::string first_custom;                     // the first custom key, once one was sent
    std::string previous_key;                     // the key of the field before this one
    // Standard fields sent before any custom key: table position, and the key before each.
    std::vector<std::pair<std::size_t, std::string>> in_order_candidates;
    in_order_candidates.reserve(field_count);
    e.standard.reserve(field_count);

    std::size_t position = 0;
    for (std::size_t start = 0; !payload.empty() && start <= payload.size();) {
        ++position;
        std::size_t amp = payload.find('&', start);
        std::size_t end = amp == std::string_view::npos ? payload.size() : amp;
        std::string_view item = payload.substr(start, end - start);
        start = end + 1;  // past the end after the last field

        if (item.empty()) {
            problems.add("field " + std::to_string(position) + " is empty (two '&' in a row, or one at an end)");
            continue;
        }
        std::size_t eq = item.find('=');
        std::string_view key = item.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
        if (eq == std::string_view::npos)
            problems.add("field " + std::to_string(position) + " " + quoted(item) + " has no '='");
        if (key.empty()) {
            problems.add("field " + std::to_string(position) + " has no key");
            continue;
        }

        std::string before = std::move(previous_key);
        previous_key = std::string(key);

        std::size_t index = table_index(key);
        if (index != no_field) {
            if (seen[index]++ > 0) {
                if (seen[index] == 2) repeated.emplace_back(key);
                continue;
            }
            if (!first_custom.empty())
                problems.add("standard field " + describe(index) + " comes after the custom key " +
                             quoted(first_custom));
            else
                in_order_candidates.emplace_back(index, before);
            e.standard.push_back({fields[index].code, fields[index].name, std::string(value)});
            continue;
        }

        std::string k(key);
        if (custom_seen[k]++ > 0) {
            if (custom_seen[k] == 2) repeated.push_back(k);
            continue;
        }
        if (first_custom.empty()) first_custom = k;
        if (!has_custom_prefix(key)) {
            if (looks_like_code(key))
                problems.add("unknown key " + quoted(key) + ": not a standard wire code");
            else
                problems.add("unknown key " + quoted(key) +
                                   ": neither a standard wire code nor a custom key (a_, d_, m_, ea_)");
        }
        e.custom.push_back({std::move(k), std::string(value)});
    }

    report_order(in_order_candidates, problems);

    for (const auto& key : repeated) {
        std::size_t index = table_index(key);
        std::size_t times = index != no_field ? seen[index] : custom_seen[key];
        problems.add("key " + quoted(key) + " sent " + std::to_string(times) +
                           " times (first value kept): a value holding '&' or '=' can smuggle a field");
    }

    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < field_count; ++i) {
        bool required = velmora_detail::is_required(fields[i].code);
        if (seen[i] == 0) {
            if (required)
                problems.add("required field " + describe(i) + " is missing");
            else
                missing.push_back(i);
        } else if (required) {
            const std::string* v = e.standard_value(fields[i].name);
            if (v != nullptr && v->empty()) problems.add("required field " + describe(i) + " is empty");
        }
    }
    if (!missing.empty()) {
        // Names for a few, wire codes alone for many.
        std::string list;
        for (std::size_t i : missing) {
            list += list.empty() ? "" : ", ";
            list += missing.size() <= 8 ? describe(i) : std::string(fields[i].code);
        }
        problems.add(missing.size() == 1 ? "standard field missing: " + list
                                         : std::to_string(missing.size()) + " standard fields missing: " + list);
    }
    problems.close();
    return e;
}

outcome process(const request& r, const limits& l) {
    outcome o;
    inflate_result body = inflate_gzip(r.body, l.max_payload);
    if (body.status != inflate_status::ok) {
        o.status = body.status == inflate_status::too_large ? 413 : 400;
        o.reason = std::move(body.reason);
        return o;
    }
    event e = decode_payload(body.data);
    e.tp = r.tp;
    e.forward_ip = r.forward_ip;
    e.problems.insert(e.problems.begin(), r.notes.begin(), r.notes.end());
    o.status = 200;
    o.decoded = std::move(e);
    return o;
}

}  // namespace velmora_collector
