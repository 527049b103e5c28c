// What the benchmarks share: the two events, zlib with its default state (the
// anchor the library's compressor is measured against), the page-fault count
// of the calling thread, and a run of the registered benchmarks that keeps
// their figures for a summary against the goals.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support.h"
#include "velmora.h"

namespace bench {

// A page view as a web shop reports it: the three required fields, 17 more
// standard fields and 5 custom properties; its payload is about 1.1 KB.
velmora::property_map realistic_event() {
    return {
        {"appKey", "vk_live_3f9a1c2e7b4d4a60"},
        {"firstPartyCookie", "c1f7e2a4-9b3d-4e8a-b6f1-2d5c8e9a0b7f"},
        {"eventType", "pageview"},
        {"sessionId", "s-20240611-8c2f41d9e07b"},
        {"currentUrl",
         "https://shop.example.com/catalog/outdoor/tents/ultralight-2p-tent?color=green&size=2p"
         "&utm_source=newsletter&utm_medium=email&utm_campaign=summer_sale"},
        {"visitorType", "returning"},
        {"visitorLocaltime", "2024-06-11 14:32:07"},
        {"deviceType", "desktop"},
        {"os", "Windows"},
        {"osVersion", "10.0"},
        {"ua",
         "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/125.0.6422.142 Safari/537.36"},
        {"resolution", "1920x1080"},
        {"network", "wifi"},
        {"loadTime", "1342"},
        {"language", "en-GB"},
        {"browserEngine", "Blink"},
        {"browserName", "Chrome"},
        {"browserVersion", "125.0.6422.142"},
        {"innerReferUrl", "https://shop.example.com/catalog/outdoor/tents?sort=price_asc&page=2"},
        {"firstReferUrl",
         "https://www.google.com/search?q=ultralight+two+person+tent+green&source=hp&ei=Zk9oZq2x"},
        {"userId", "u-00482913"},
        {"cart_items", "3"},
        {"cart_value", "429.85"},
        {"a_ab_bucket", "checkout-v2-b"},
        {"d_theme", "dark"},
        {"promo_banner", "summer-sale-2024-hero-banner-slot-1"},
    };
}

// Every standard field with a long value (about 150 bytes each), and the
// same 5 custom properties: a payload of about 14 KB.
velmora::property_map large_event() {
    static const char* const words[] = {
        "alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
        "india", "juliett", "kilo", "lima", "mike", "november", "oscar", "papa",
        "quebec", "romeo", "sierra", "tango", "uniform", "victor", "whiskey", "xray",
        "yankee", "zulu", "0421", "17", "3.1415", "2024-06-11", "/catalog", "?q="};
    velmora::property_map m = realistic_event();
    std::uint32_t seed = 2463534242u;
    for (const auto& name : {
             "appKey", "firstPartyCookie", "sessionId", "eventType", "currentUrl", "onlineTimes",
             "visitorType", "visitorLocaltime", "appChannel", "deviceType", "deviceName",
             "deviceBrand", "os", "osVersion", "appVersion", "ua", "resolution", "cookiePlugin",
             "network", "directorPlugin", "flashPlugin", "gearsPlugin", "javaPlugin", "pdfPlugin",
             "quicktimePlugin", "realplayerPlugin", "silverlightPlugin", "windowsmediaPlugin",
             "loadTime", "tag_elem", "dmd", "dsh", "ccp", "longitude", "latitude", "tag_position",
             "frequency", "userId", "userRegisterUrl", "userGender", "userAge", "userType",
             "userLevel", "userProvince", "userCity", "browserEngine", "browserName",
             "browserVersion", "language", "registerTime", "registerRegion", "innerReferUrl",
             "firstReferUrl", "window_width", "window_height", "page_height", "browse_height",
             "firstAccessTime", "utm", "trailtime", "formtag", "formeltag", "formel_time",
             "formel_fre", "form_time", "form_ablist", "tag-class", "product_id", "product_price",
             "discountprice", "productcount", "orderid", "orderprice", "discountorderprice",
             "freight", "unitprice", "discountunitprice", "discountsku", "discountspu",
             "first_class", "second_class", "third_class", "error_msg", "record_key",
             "recording"}) {
        std::string value;
        while (value.size() < 150) {
            seed ^= seed << 13;
            seed ^= seed >> 17;
            seed ^= seed << 5;
            if (!value.empty()) value += (seed & 64) ? '-' : '_';
            value += words[seed % (sizeof words / sizeof words[0])];
        }
        m[name] = value;
    }
    return m;
}

// The same stream as velmora::gzip, from zlib's default state (32 KB window,
// memLevel 8) allocated for every call.
std::int32_t zlib_default_gzip(std::string& payload) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        return 0;
    std::string out(deflateBound(&zs, payload.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(payload.data());
    zs.avail_in = static_cast<uInt>(payload.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return 0;
    out.resize(zs.total_out);
    payload.swap(out);
    return static_cast<std::int32_t>(payload.size());
}

// Minor page faults of the calling thread so far.
long minor_faults() noexcept {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_minflt;
}

namespace {

// The figures of each benchmark, by name and thread count: those of its one
// run, or the medians over its repetitions.
std::map<std::pair<std::string, int>, std::map<std::string, double>> figures;

// The console table shows one line per benchmark (the median when it was
// repeated; every repetition goes to --benchmark_out) and keeps its figures.
class collecting_reporter : public benchmark::ConsoleReporter {
public:
    // Colour on a terminal, as the default reporter; counters as name=value.
    collecting_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> shown;
        for (const Run& run : runs) {
            bool repeated = run.repetitions > 1;
            if (run.error_occurred) {
                failed = true;
                shown.push_back(run);
                continue;
            }
            bool wanted = repeated ? run.run_type == Run::RT_Aggregate && run.aggregate_name == "median"
                                   : run.run_type == Run::RT_Iteration;
            if (!wanted || run.iterations == 0) continue;
            shown.push_back(run);
            auto& f = figures[{run.run_name.function_name, static_cast<int>(run.threads)}];
            f["time_us"] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e6;
            for (const auto& [key, counter] : run.counters) f[key] = counter.value;
        }
        if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
    }

    bool failed = false;
};

}  // namespace

// A figure of the run: "time_us" (per iteration) or a counter's name; NaN
// when that benchmark did not run.
double figure(const std::string& name, int threads, const std::string& key) {
    auto b = figures.find({name, threads});
    if (b == figures.end()) return NAN;
    auto f = b->second.find(key);
    return f == b->second.end() ? NAN : f->second;
}

// Prints one line of the goals table; `verdict` is 1 when the goal is met,
// 0 when it is not, -1 for a figure that is only reported.
void goal_line(const std::string& what, double measured, const std::string& goal, int verdict) {
    const char* status = std::isnan(measured) ? "not run"
                         : verdict < 0        ? ""
                         : verdict > 0        ? "met"
                                              : "NOT MET";
    char number[32];
    std::snprintf(number, sizeof number, std::fabs(measured) >= 1000 ? "%.0f" : "%.3g", measured);
    std::printf("%-72s %10s   %-12s %s\n", what.c_str(), number, goal.c_str(), status);
}

// Runs the benchmarks registered and selected by the command line, with the
// usual console table (and --benchmark_out), then calls `summary`.  Returns
// 1 when a benchmark reported an error.
int run_benchmarks(int argc, char** argv, void (*summary)()) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    collecting_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\n%-72s %10s   %-12s %s\n", "goal", "measured", "target", "");
    summary();
    std::fflush(stdout);
    return reporter.failed ? 1 : 0;
}

}  // namespace bench
