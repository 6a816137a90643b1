/*
 * Counts what happens to connections and exchanges, separately for each service, and renders the
 * totals as Prometheus text. A connection goes through opened, then exchange_done and closed,
 * while one turned away at admission touches only refused. Rendering loads the counters one after
 * another, so a scrape taken under load is not a snapshot of a single moment.
 */
#include "server/site_metrics.h"

#include <cstdio>

namespace vtapa {

namespace {

// Gives the service's slot in per_. Whatever is not authentication lands in slot 1, so a further
// service needs a change here as well as in kServiceCount.
std::size_t index(SiteService s) {
    return s == SiteService::kAuthentication ? 0 : 1;
}

constexpr SiteService kServices[] = {SiteService::kAuthentication, SiteService::kRegistration};
// The enumerator values index PerService::outcomes, so a new outcome must be added to this list
// and to kOutcomeCount together.
constexpr ExchangeOutcome kOutcomes[] = {
    ExchangeOutcome::kUnfinished, ExchangeOutcome::kAnswered,    ExchangeOutcome::kNotice,
    ExchangeOutcome::kNoRecord,   ExchangeOutcome::kRegistered,  ExchangeOutcome::kRefused,
    ExchangeOutcome::kStoreError, ExchangeOutcome::kClosedAsTold};
static_assert(std::size(kOutcomes) == kOutcomeCount);

// Appends one sample. With 17 significant digits, counts up to 2^53 print exactly: 1234567 stays
// 1234567, where plain %g would give 1.23457e+06.
void line(std::string& out, const char* name, const std::string& labels, double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", value);
    out += name;
    if (!labels.empty()) out += "{" + labels + "}";
    out += " ";
    out += text;
    out += "\n";
}

// Prometheus wants these lines once per metric and ahead of its samples, so callers write them
// outside their loops over services.
void head(std::string& out, const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

std::string service_label(SiteService s) {
    return std::string("service=\"") + service_name(s) + "\"";
}

}  // namespace

// Used both as a label value and in log lines, so another spelling starts new series and changes
// the log.
const char* service_name(SiteService s) {
    return s == SiteService::kAuthentication ? "authentication" : "registration";
}

// Has no default case, so that a compiler can warn when an enumerator is left out.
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
        // kCount is the number of reasons, not a reason itself, and loops over the reasons stop
        // before it.
        case Refusal::kCount:
            break;
    }
    return "unknown";
}

// open falls again in closed, whereas accepted only grows.
void SiteMetrics::opened(SiteService s) {
    ++per_[index(s)].open;
    ++per_[index(s)].accepted;
}

// Must be called once for each opened, or the gauge drifts for as long as the server runs.
void SiteMetrics::closed(SiteService s) {
    --per_[index(s)].open;
}

void SiteMetrics::refused(SiteService s, Refusal why) {
    ++per_[index(s)].refused[std::size_t(why)];
}

// seconds must not be negative, as it is converted to an unsigned count of microseconds.
void SiteMetrics::exchange_done(SiteService s, ExchangeOutcome outcome, double seconds) {
    PerService& p = per_[index(s)];
    ++p.outcomes[std::size_t(outcome)];
    // Buckets are cumulative, as Prometheus expects: an exchange of 0.03 s raises the eight from
    // 0.05 to 10 and leaves the five below alone. One of 12 s raises none and shows only in
    // finished.
    for (std::size_t i = 0; i < kLatencyBuckets.size(); ++i)
        if (seconds <= kLatencyBuckets[i]) ++p.buckets[i];
    ++p.finished;
    // Kept as whole microseconds so that the sum is an integer atomic: 2.5 s adds 2,500,000, and
    // any fraction of a microsecond is cut off.
    p.micros += std::uint64_t(seconds * 1e6);
}

std::uint64_t SiteMetrics::open_connections() const {
    std::int64_t n = 0;
    for (const PerService& p : per_) n += p.open.load();
    // A negative sum would turn into a huge number when made unsigned, so it is held at zero.
    // SiteServer::drain waits for this value to reach zero.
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

// Zero counters are written too, so each series exists from the first scrape. The queue length and
// dropped lines are passed in because the pool and the log keep them.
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
    // Two services by eight reasons give 16 lines. Overload is noticed after opened, so such a
    // connection counts as accepted as well as refused.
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
            // The bound's text is part of the series' identity, and %g keeps it short: 0.0025, 1,
            // 10.
            std::snprintf(le, sizeof le, "%g", kLatencyBuckets[i]);
            line(out, "vtapa_site_exchange_duration_seconds_bucket",
                 service_label(s) + ",le=\"" + le + "\"", double(p.buckets[i].load()));
        }
        // finished serves as the +Inf bucket, since it also counts exchanges slower than the last
        // bound.
        line(out, "vtapa_site_exchange_duration_seconds_bucket", service_label(s) + ",le=\"+Inf\"",
             double(p.finished.load()));
        // Turns the microseconds back into the seconds that the metric's name promises.
        line(out, "vtapa_site_exchange_duration_seconds_sum", service_label(s),
             double(p.micros.load()) / 1e6);
        line(out, "vtapa_site_exchange_duration_seconds_count", service_label(s),
             double(p.finished.load()));
    }
    head(out, "vtapa_site_store_errors_total", "counter", "Store operations that failed.");
    // Store errors are not split by service, so the labels are empty and the braces are left out.
    line(out, "vtapa_site_store_errors_total", "", double(store_errors_.load()));
    head(out, "vtapa_site_queued_messages", "gauge", "Messages waiting for a worker.");
    line(out, "vtapa_site_queued_messages", "", double(queued));
    head(out, "vtapa_site_log_lines_dropped_total", "counter",
         "Log lines dropped because the sink was slow.");
    line(out, "vtapa_site_log_lines_dropped_total", "", double(log_dropped));
    return out;
}

}  // namespace vtapa
