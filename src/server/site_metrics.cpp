// SPDX-License-Identifier: Apache-2.0
#include "server/site_metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/calendar.h"
#include "base/file_layer.h"

namespace vtapa {

namespace {

// Keeps the site server's tallies as atomics split by service and writes them out as the text a
// Prometheus scrape reads. Loops and workers bump the counters through the small methods;
// prometheus_text loads them one by one without a lock, so a scrape may catch an event half
// counted. It then appends process_metrics_text, which reads the process's own figures from /proc
// and the system at each call and leaves out those it cannot get. The helpers at the top fix the
// order of the samples and the shape of each line.
std::size_t index(SiteService s) {
    return s == SiteService::kAuthentication ? 0 : 1;
}

constexpr SiteService kServices[] = {SiteService::kAuthentication, SiteService::kRegistration};
// The outcomes in the order they are printed. Each enumerator's value is also its slot in the
// outcomes array, so values must stay below kOutcomeCount; the assertion below checks only the
// length of this list, not whether an entry is repeated.
constexpr ExchangeOutcome kOutcomes[] = {
    ExchangeOutcome::kUnfinished, ExchangeOutcome::kAnswered,     ExchangeOutcome::kNotice,
    ExchangeOutcome::kNoRecord,   ExchangeOutcome::kRegistered,   ExchangeOutcome::kRefused,
    ExchangeOutcome::kStoreError, ExchangeOutcome::kClosedAsTold, ExchangeOutcome::kUnknownClient};
constexpr StoreFailure kFailures[] = {StoreFailure::kUnavailable, StoreFailure::kFailed,
                                      StoreFailure::kUnreadable};
static_assert(std::size(kFailures) == kStoreFailureCount);
static_assert(std::size(kOutcomes) == kOutcomeCount);

// Appends one sample. Labels come ready-made with their quotes and are not escaped here; when
// empty, the braces go too, as in "vtapa_site_store_up 1".
void line(std::string& out, const char* name, const std::string& labels, double value) {
    char text[64];
    // 17 significant digits let a double be read back exactly; whole numbers still print without a
    // fraction. Counts above 2^53 are already rounded by the conversion to double.
    std::snprintf(text, sizeof text, "%.17g", value);
    out += name;
    if (!labels.empty()) out += "{" + labels + "}";
    out += " ";
    out += text;
    out += "\n";
}

// The two lines that open a metric family. The format wants them once per name and ahead of its
// samples, which is why callers write the head first and loop over the services after it. The help
// text must stay on one line.
void head(std::string& out, const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

std::string service_label(SiteService s) {
    return std::string("service=\"") + service_name(s) + "\"";
}

}  // namespace

// The result becomes a label value, so changing a word here starts a new time series in
// Prometheus.
const char* service_name(SiteService s) {
    return s == SiteService::kAuthentication ? "authentication" : "registration";
}

// The switch has no default, so a compiler that checks enum switches can point out an outcome
// added without a name.
const char* outcome_name(ExchangeOutcome o) {
    switch (o) {
        case ExchangeOutcome::kUnfinished:
            return "unfinished";
        case ExchangeOutcome::kAnswered:
            return "answered";
        case ExchangeOutcome::kNotice:
            return "notice";
        case ExchangeOutcome::kNoRecord:
            return "no_record";
        case ExchangeOutcome::kRegistered:
            return "registered";
        case ExchangeOutcome::kRefused:
            return "refused";
        case ExchangeOutcome::kStoreError:
            return "store_error";
        case ExchangeOutcome::kClosedAsTold:
            return "closed_as_told";
        case ExchangeOutcome::kUnknownClient:
            return "unknown_client";
    }
    return "unknown";
}

const char* refusal_name(Refusal r) {
    switch (r) {
        case Refusal::kSourceConnections:
            return "source_connections";
        case Refusal::kSourceRate:
            return "source_rate";
        case Refusal::kConnections:
            return "connections";
        case Refusal::kRate:
            return "rate";
        case Refusal::kSourceRegistrations:
            return "source_registrations";
        case Refusal::kRegistrations:
            return "registrations";
        case Refusal::kSources:
            return "sources";
        case Refusal::kOverloaded:
            return "overloaded";
        // kCount is the size of the refusal arrays, not a reason, so it falls through to
        // "unknown".
        case Refusal::kCount:
            break;
    }
    return "unknown";
}

// Needs exactly one closed() for the same service later: open is a gauge and drifts for good if a
// pair is broken, while accepted only grows.
void SiteMetrics::opened(SiteService s) {
    ++per_[index(s)].open;
    ++per_[index(s)].accepted;
}

void SiteMetrics::closed(SiteService s) {
    --per_[index(s)].open;
}

// Leaves open and accepted alone. The reason is used as an array index, so it must be below
// kCount.
void SiteMetrics::refused(SiteService s, Refusal why) {
    ++per_[index(s)].refused[std::size_t(why)];
}

// The duration is in seconds and must not be negative, since it is cast to an unsigned count of
// microseconds.
void SiteMetrics::exchange_done(SiteService s, ExchangeOutcome outcome, double seconds) {
    PerService& p = per_[index(s)];
    ++p.outcomes[std::size_t(outcome)];
    // Buckets are cumulative, as Prometheus expects: a duration counts in every bucket whose bound
    // it does not exceed. 0.25 s adds one to each of the six from 0.25 to 10; 12 s adds to none
    // and shows only in finished, printed as +Inf.
    for (std::size_t i = 0; i < kLatencyBuckets.size(); ++i)
        if (seconds <= kLatencyBuckets[i]) ++p.buckets[i];
    ++p.finished;
    // Whole microseconds keep the sum in an integer atomic; the fraction below one is dropped.
    // 0.25 s adds 250000.
    p.micros += std::uint64_t(seconds * 1e6);
}

std::uint64_t SiteMetrics::open_connections() const {
    std::int64_t n = 0;
    for (const PerService& p : per_) n += p.open.load();
    // The sum is signed and held at 0, because -1 cast to unsigned would look like a huge number
    // of open connections and keep drain() waiting until its deadline.
    return std::uint64_t(std::max<std::int64_t>(n, 0));
}

std::uint64_t SiteMetrics::refusals(Refusal why) const {
    std::uint64_t n = 0;
    for (const PerService& p : per_) n += p.refused[std::size_t(why)].load();
    return n;
}

std::uint64_t SiteMetrics::exchanges(SiteService s, ExchangeOutcome outcome) const {
    return per_[index(s)].outcomes[std::size_t(outcome)].load();
}

std::string SiteMetrics::prometheus_text(std::uint64_t queued, std::uint64_t log_dropped) const {
    std::string out;
    head(out, "vtapa_site_connections_open", "gauge", "Connections open now.");
    for (SiteService s : kServices)
        line(out, "vtapa_site_connections_open", service_label(s),
             double(per_[index(s)].open.load()));
    head(out, "vtapa_site_connections_accepted_total", "counter", "Connections taken.");
    for (SiteService s : kServices)
        line(out, "vtapa_site_connections_accepted_total", service_label(s),
             double(per_[index(s)].accepted.load()));
    head(out, "vtapa_site_connections_refused_total", "counter",
         "Connections closed unserved, by the limit that refused them.");
    // Every reason is printed, zeros included, so a series exists before its first refusal.
    for (SiteService s : kServices)
        for (std::size_t r = 0; r < std::size_t(Refusal::kCount); ++r)
            line(out, "vtapa_site_connections_refused_total",
                 service_label(s) + ",reason=\"" + refusal_name(Refusal(r)) + "\"",
                 double(per_[index(s)].refused[r].load()));
    head(out, "vtapa_site_exchanges_total", "counter", "Exchanges ended, by outcome.");
    for (SiteService s : kServices)
        for (ExchangeOutcome o : kOutcomes)
            line(out, "vtapa_site_exchanges_total",
                 service_label(s) + ",outcome=\"" + outcome_name(o) + "\"",
                 double(per_[index(s)].outcomes[std::size_t(o)].load()));
    head(out, "vtapa_site_exchange_duration_seconds", "histogram",
         "From the accept to the end of the exchange.");
    for (SiteService s : kServices) {
        const PerService& p = per_[index(s)];
        for (std::size_t i = 0; i < kLatencyBuckets.size(); ++i) {
            char le[32];
            // %g gives the bound its short form, such as le="0.1", where the 17 digits used for
            // values would give 0.10000000000000001.
            std::snprintf(le, sizeof le, "%g", kLatencyBuckets[i]);
            line(out, "vtapa_site_exchange_duration_seconds_bucket",
                 service_label(s) + ",le=\"" + le + "\"", double(p.buckets[i].load()));
        }
        // finished serves both as the +Inf bucket and as the count below, since each ended
        // exchange belongs to both.
        line(out, "vtapa_site_exchange_duration_seconds_bucket", service_label(s) + ",le=\"+Inf\"",
             double(p.finished.load()));
        line(out, "vtapa_site_exchange_duration_seconds_sum", service_label(s),
             double(p.micros.load()) / 1e6);
        line(out, "vtapa_site_exchange_duration_seconds_count", service_label(s),
             double(p.finished.load()));
    }
    head(out, "vtapa_site_store_errors_total", "counter",
         "Store operations that failed, by reason: unavailable (no database), failed (it "
         "answered with an error), unreadable_row (a secret that does not open).");
    for (StoreFailure f : kFailures)
        line(out, "vtapa_site_store_errors_total",
             std::string("reason=\"") + store_failure_name(f) + "\"",
             double(store_errors_[std::size_t(f)].load()));
    head(out, "vtapa_site_store_up", "gauge",
         "1 while the store answers (checked every few seconds and by every exchange).");
    line(out, "vtapa_site_store_up", "", double(store_up_.load()));
    // Until the first count the value is -1 and the whole family is left out, so that "not counted
    // yet" is not taken for an empty store.
    if (registrations_.load() >= 0) {
        head(out, "vtapa_site_registrations", "gauge",
             "Registrations in the store, counted every minute.");
        line(out, "vtapa_site_registrations", "", double(registrations_.load()));
    }
    head(out, "vtapa_site_loop_lookups_total", "counter",
         "Registrations looked up on the event loops' own connections to a PostgreSQL store "
         "(the others on the workers' connections).");
    line(out, "vtapa_site_loop_lookups_total", "", double(loop_lookups_.load()));
    head(out, "vtapa_site_reloads_refused_total", "counter",
         "Reloads (SIGHUP) refused for a config that does not read.");
    line(out, "vtapa_site_reloads_refused_total", "", double(reloads_refused_.load()));
    head(out, "vtapa_site_build_info", "gauge", "The version of the server, as a label.");
    // The sample is always 1; the information is in the label.
    line(out, "vtapa_site_build_info", "version=\"" + version_ + "\"", 1);
    head(out, "vtapa_site_queued_messages", "gauge", "Messages waiting for a worker.");
    line(out, "vtapa_site_queued_messages", "", double(queued));
    head(out, "vtapa_site_log_lines_dropped_total", "counter",
         "Log lines dropped because the sink was slow.");
    line(out, "vtapa_site_log_lines_dropped_total", "", double(log_dropped));
    out += process_metrics_text();
    return out;
}

namespace {

// The fields of /proc/self/stat after the command name, which may hold blanks.
std::vector<std::string> stat_fields() {
    std::vector<std::string> fields;
    const auto data = read_regular_file("/proc/self/stat", 4096, Links::kFollowed);
    if (!data) return fields;
    const std::string text(data->begin(), data->end());
    // The name may itself hold ')', so the last one is sought: in "7 (a) b) S 1" the fields start
    // at S.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return fields;
    // Skips the parenthesis and the blank after it. Text that ends sooner leaves the list empty.
    std::size_t at = close + 2;
    while (at < text.size()) {
        const std::size_t end = text.find(' ', at);
        // On the last field end is npos, and substr cuts the oversized length at the end of the
        // text.
        fields.push_back(text.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return fields;
}

// A missing field, or one that does not start with a number, reads as 0.
double number(const std::vector<std::string>& fields, std::size_t i) {
    return i < fields.size() ? std::strtod(fields[i].c_str(), nullptr) : 0;
}

}  // namespace

std::string process_metrics_text() {
    std::string out;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const long page = ::sysconf(_SC_PAGESIZE);
    // Field 3 of stat is its first after the name: utime and stime are 14 and 15, starttime
    // 22 and rss 24 (in pages), counted from 1.
    const std::vector<std::string> f = stat_fields();
    // An index here is the field's number less 3, so rss, field 24, is at 21, the highest used.
    // With 100 ticks a second, utime 250 and stime 50 give 3 seconds.
    if (f.size() > 21 && ticks > 0) {
        head(out, "process_cpu_seconds_total", "counter", "User and system CPU time spent.");
        line(out, "process_cpu_seconds_total", "", (number(f, 11) + number(f, 12)) / double(ticks));
        head(out, "process_resident_memory_bytes", "gauge", "Resident memory size.");
        line(out, "process_resident_memory_bytes", "", number(f, 21) * double(page));
        const auto uptime = read_regular_file("/proc/uptime", 256, Links::kFollowed);
        if (uptime) {
            // The file's first number is the seconds since boot; strtod stops at the blank after
            // it.
            const double up =
                std::strtod(std::string(uptime->begin(), uptime->end()).c_str(), nullptr);
            const double now = double(unix_milliseconds_now()) / 1000.0;
            head(out, "process_start_time_seconds", "gauge",
                 "Start time of the process since 1970, in seconds.");
            // Now less uptime is the moment of boot, and starttime counts ticks from there. With
            // now 1000000, uptime 5000 and 20000 ticks at 100 a second: 995000 + 200 = 995200. The
            // clocks are read moments apart, and floor hides most of that jitter.
            line(out, "process_start_time_seconds", "",
                 std::floor(now - up + number(f, 19) / double(ticks)));
        }
    }
    std::error_code ec;
    std::size_t fds = 0;
    // Both the opening and each step report through ec instead of throwing. The count includes the
    // descriptor the iterator itself holds on the directory.
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++fds;
    // After an error the count would be partial, so the metric is left out.
    if (!ec) {
        head(out, "process_open_fds", "gauge", "Open file descriptors.");
        line(out, "process_open_fds", "", double(fds));
    }
    rlimit limit{};
    // This is the soft limit, the one in force; an unlimited one has no number to show and is left
    // out.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        head(out, "process_max_fds", "gauge", "The limit of open file descriptors.");
        line(out, "process_max_fds", "", double(limit.rlim_cur));
    }
    return out;
}

}  // namespace vtapa
