// SPDX-License-Identifier: Apache-2.0
// The site server's start-up, in three named phases, and what runs it afterwards (reload,
// drain, stop):
//   identity  the site key (and the previous key of a rotation), each file private to its
//             owner; the reply key; the store keys derived from the site keys
//   store     the registrations, waited for while a PostgreSQL server comes up; the context
//             every exchange shares
//   loops     the open-file limit, the listeners of both ports on every event loop
//             (site_loops.h), the metrics endpoint (metrics_endpoint.h), the threads, the
//             store watch (store_watch.h)
// A phase that fails ends the start with its reason; nothing keeps running.
#include "server/site_server.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "base/cores.h"
#include "base/file_layer.h"
#include "base/open_file_limit.h"
#include "base/service_manager.h"
#include "protocol/reply_key.h"
#include "protocol/shared_keys.h"
#include "server/fair_pool.h"
#include "server/log_tally.h"
#include "server/metrics_endpoint.h"
#include "server/site_key.h"
#include "server/site_log.h"
#include "server/site_loops.h"
#include "server/site_store.h"
#include "server/store_watch.h"

namespace vtapa {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Descriptors beyond the connections and the database connections: the store, the log, the
// metrics; and for each thread that runs exchanges, its loop's listeners and event
// descriptors or its SQLite reader's database and journal files.
constexpr std::uint64_t kSpareDescriptors = 64;
constexpr std::uint64_t kDescriptorsPerThread = 5;
constexpr auto kDrainPoll = milliseconds(20);
// At start, a PostgreSQL store that does not answer is tried again this often, and the wait
// logged at most this often.
constexpr auto kStoreRetry = milliseconds(1000);
constexpr auto kStoreWaitLogEvery = std::chrono::seconds(10);
// event-loops 0: one per core up to this many; beyond, the workers' RSA is the bound.
constexpr unsigned kMaxDefaultLoops = 16;
// workers 0 with a PostgreSQL store: this many per core. A worker waits for each lookup's
// answer it makes from the database server with its core idle; with one per core the cores
// idled for a tenth to a half of the time under load when every lookup went to the workers.
// Now the loops make most of them on their own connections (postgres_lookups.h), the workers
// those of a key rotation and of a loop whose connection is being opened again.
constexpr unsigned kWorkersPerCoreWithDatabase = 2;
// store-connections 0: one per worker, this many for the store watch, and kLoopConnections
// for each event loop's own lookups (postgres_lookups.h).
constexpr unsigned kWatchConnections = 1;
constexpr unsigned kLoopConnections = 1;
// A store-connections set by hand leaves the store (workers and watch) at least this many
// when the loops take theirs; when it cannot, the loops take none and every lookup goes to
// the workers.
constexpr unsigned kLeastStoreConnections = 2;

std::int64_t ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<milliseconds>(b - a).count();
}

// The name in every log line: the config's, else the host's.
std::string server_name(const SiteConfig& c) {
    if (!c.server_name.empty()) return c.server_name;
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || !host[0]) return "vtapa-site";
    return host;
}

// The key file is the site's identity: nobody but its owner may read it.
bool key_file_private(const std::string& path, bool allow_loose, std::string& error) {
    const std::optional<bool> loose = open_to_others(path);
    if (!loose) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    if (*loose && !allow_loose) {
        error = path +
                " may be read or changed by its group or others (chmod 600 it, or start "
                "with --allow-loose-key)";
        return false;
    }
    return true;
}

RsaKeyPtr load_private_key(const std::string& path, bool allow_loose, std::string& error) {
    if (!key_file_private(path, allow_loose, error)) return nullptr;
    return load_site_key(path, error);
}

// What the server proves itself with, from the identity phase to the store phase; the
// secrets are wiped however the start ends (they are wiped types).
struct Identity {
    RsaKeyPtr site_key, previous_key;
    std::optional<ReplyKey> reply_key;
    std::optional<StoreKey> store_key, previous_store_key;
};

bool load_identity(const SiteConfig& c, Identity& id, std::string& error) {
    if (!(id.site_key = load_private_key(c.key_path, c.allow_loose_key, error))) return false;
    if (!c.previous_key_path.empty() &&
        !(id.previous_key = load_private_key(c.previous_key_path, c.allow_loose_key, error)))
        return false;
    if (!(id.reply_key = reply_key_from_file(c.sudatprk_path))) {
        error = "cannot read " + c.sudatprk_path;
        return false;
    }
    id.store_key = store_key_from_site_key(*id.site_key);
    if (id.previous_key) id.previous_store_key = store_key_from_site_key(*id.previous_key);
    if (!id.store_key || (id.previous_key && !id.previous_store_key)) {
        error = "cannot derive the store key from the site key";
        return false;
    }
    return true;
}

}  // namespace

struct SiteServer::Impl {
    SiteServerOptions options;
    SiteMetrics metrics;
    std::unique_ptr<SiteLog> log;
    std::unique_ptr<LogTally> tally;
    std::unique_ptr<SiteStore> store;
    StoreOptions store_options;
    SiteContext context;
    RegistrationUses uses;
    std::uint64_t open_file_limit = 0;

    // The loops are declared before the pool, which goes first: its dropped tasks hold
    // handlers of the loops' coroutines. The endpoint, on the first loop, goes before both.
    std::unique_ptr<SiteLoops> loops;
    std::unique_ptr<FairPool> pool;
    std::unique_ptr<MetricsEndpoint> metrics_endpoint;
    std::unique_ptr<StoreWatch> watch;

    unsigned loop_count() const {
        const SiteConfig& c = options.config;
        return c.event_loops ? c.event_loops : std::min(usable_cores(), kMaxDefaultLoops);
    }
    unsigned worker_count() const {
        const SiteConfig& c = options.config;
        if (c.workers) return c.workers;
        return store_kind(c.store) == StoreKind::kPostgres
                   ? usable_cores() * kWorkersPerCoreWithDatabase
                   : usable_cores();
    }
    // The connections each event loop opens for its own lookups: none with SQLite, nor
    // during a key rotation (whose lookups may write: they go to the workers).
    unsigned loop_store_connections() const {
        const SiteConfig& c = options.config;
        if (store_kind(c.store) != StoreKind::kPostgres || !c.previous_key_path.empty()) return 0;
        if (c.store_connections == 0 ||
            c.store_connections >= loop_count() * kLoopConnections + kLeastStoreConnections)
            return kLoopConnections;
        return 0;
    }
    // All the connections to a database server the server holds.
    unsigned database_connections() const {
        return store_kind(options.config.store) == StoreKind::kPostgres
                   ? store_options.connections + loop_count() * loop_store_connections()
                   : 0;
    }
    // The threads that run exchanges, each with a copy of the site key of its own.
    unsigned exchange_threads() const { return pool->threads() + loop_count(); }

    bool start_identity(Identity& id, std::string& error);
    bool start_store(Identity& id, std::string& error);
    bool start_loops(std::string& error);
    std::unique_ptr<SiteStore> open_store(const StoreKey* key, std::string& error);
    void log_start();
};

bool SiteServer::Impl::start_identity(Identity& id, std::string& error) {
    const SiteConfig& c = options.config;
    log = std::make_unique<SiteLog>();
    if (!log->open(c.log_file, c.log_format, c.log_queue, server_name(c), error)) return false;
    metrics.set_build(options.version.empty() ? "unknown" : options.version);
    return load_identity(c, id, error);
}

// The store, waited for while it may come up (a PostgreSQL server that starts after
// this one), up to store-wait-ms; each wait is logged, every kStoreWaitLogEvery.
std::unique_ptr<SiteStore> SiteServer::Impl::open_store(const StoreKey* key, std::string& error) {
    const SiteConfig& c = options.config;
    const auto until = Clock::now() + milliseconds(c.store_wait_ms);
    auto next_line = Clock::now();
    for (;;) {
        error.clear();
        std::unique_ptr<SiteStore> s = open_site_store(c.store, key, store_options, error);
        if (s) return s;
        if (!store_may_come_up(c.store, error) || Clock::now() + kStoreRetry > until)
            return nullptr;
        if (Clock::now() >= next_line) {
            log->write(LogLevel::kWarning, "store-waiting",
                       {{"error", error},
                        {"waits-ms", std::to_string(std::max<std::int64_t>(
                                         0, ms_between(Clock::now(), until)))}});
            notify_service_manager("STATUS=waiting for the store: " + error);
            next_line = Clock::now() + kStoreWaitLogEvery;
        }
        std::this_thread::sleep_for(kStoreRetry);
    }
}

bool SiteServer::Impl::start_store(Identity& id, std::string& error) {
    const SiteConfig& c = options.config;
    // Each worker uses a copy of the site key of its own (see SiteContext::worker_keys).
    pool = std::make_unique<FairPool>(worker_count(), set_worker_slot);
    pool->set_max_queued(c.limits.max_queued_messages);
    store_options.connections = c.store_connections
                                    ? c.store_connections - loop_count() * loop_store_connections()
                                    : pool->threads() + kWatchConnections;
    if (id.previous_store_key) store_options.previous_key = &*id.previous_store_key;
    store = open_store(&*id.store_key, error);
    store_options.previous_key = nullptr;  // wiped with the identity
    if (!store) return false;
    const MessageMask& mask = c.message_mask ? *c.message_mask : default_message_mask();
    const bool made = make_site_context(context, std::move(id.site_key), *id.reply_key, mask,
                                        options.switches, store.get()) &&
                      (!id.previous_key || add_previous_key(context, std::move(id.previous_key)));
    if (!made || !add_worker_keys(context, exchange_threads())) {
        error = "cannot set up the keys";
        return false;
    }
    context.uses = &uses;
    return true;
}

bool SiteServer::Impl::start_loops(std::string& error) {
    const SiteConfig& c = options.config;
    const std::uint64_t wanted = std::uint64_t(c.limits.max_connections) + kSpareDescriptors +
                                 kDescriptorsPerThread * exchange_threads() +
                                 database_connections();
    open_file_limit = raise_open_file_limit(wanted);
    if (open_file_limit < wanted)
        log->write("open-file-limit", {{"limit", std::to_string(open_file_limit)},
                                       {"wanted", std::to_string(wanted)},
                                       {"note",
                                        "fewer connections than max-connections can be held; raise "
                                        "the hard limit (LimitNOFILE=) or lower max-connections"}});

    tally = std::make_unique<LogTally>(*log);
    loops = std::make_unique<SiteLoops>(loop_count(), c.limits,
                                        SiteServing{context, metrics, *log, *tally, *store, *pool,
                                                    c.store, loop_store_connections()});
    if (!loops->listen(c.address, c.authentication_port, c.registration_port, error)) return false;
    if (!c.metrics.empty()) {
        metrics_endpoint = std::make_unique<MetricsEndpoint>();
        if (!metrics_endpoint->open(loops->first(), c.metrics.address, c.metrics.port, error))
            return false;
        if (!c.metrics.address.starts_with("127."))
            log->write(LogLevel::kWarning, "metrics-beyond-loopback",
                       {{"metrics", c.metrics.text()},
                        {"note", "the metrics are served beyond this machine"}});
        metrics_endpoint->start({
            [this] { return metrics.prometheus_text(pool->queued(), log->dropped()); },
            [this] { return metrics.store_up(); },
            [this] { return loops->accepting(); },
        });
    }
    if (!loops->run(pool->threads())) {
        error = "cannot start the server's threads";
        return false;
    }
    watch = std::make_unique<StoreWatch>(*store, uses, metrics, *log);
    if (!watch->start()) {
        error = "cannot start the server's threads";
        return false;
    }
    return true;
}

void SiteServer::Impl::log_start() {
    const SiteConfig& c = options.config;
    log->write("start", {{"listening", "listening on " + c.address + ":" +
                                           std::to_string(c.authentication_port) + " and " +
                                           c.address + ":" + std::to_string(c.registration_port)},
                         {"store", store->where()},
                         {"key", context.key_id},
                         {"previous-key", context.previous_key ? context.previous_key_id : "-"},
                         {"workers", std::to_string(pool->threads())},
                         {"event-loops", std::to_string(loops->size())},
                         {"store-connections", std::to_string(database_connections())},
                         {"open-file-limit", std::to_string(open_file_limit)}});
}

SiteServer::SiteServer() = default;

SiteServer::~SiteServer() {
    stop();
}

bool SiteServer::start(const SiteServerOptions& options, std::string& error) {
    stop();
    if (!check_config(options.config, error)) return false;
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    {
        Identity identity;
        if (!impl->start_identity(identity, error) || !impl->start_store(identity, error))
            return false;
    }
    impl_ = std::move(impl);
    if (!impl_->start_loops(error)) {
        stop_threads();
        impl_.reset();
        return false;
    }
    impl_->log_start();
    notify_service_manager("READY=1\nSTATUS=" + listening_text());
    return true;
}

void SiteServer::reload(const SiteConfig& config) {
    if (!impl_) return;
    notify_service_manager("RELOADING=1");
    Impl* self = impl_.get();
    std::string error;
    if (!check_config(config, error)) {
        reload_refused(error);
        return;
    }
    if (!self->log->reopen(config.log_file, config.log_format, error))
        self->log->write("log-reopen-failed", {{"error", error}});
    const std::string restart = restart_only_changes(self->options.config, config);
    const SiteLimits limits = config.limits;
    self->loops->set_limits(limits);
    self->pool->set_max_queued(limits.max_queued_messages);
    self->options.config.limits = limits;
    self->options.config.log_file = config.log_file;
    self->options.config.log_format = config.log_format;
    self->log->write("reload", {{"restart-needed-for", restart.empty() ? "-" : restart}});
    notify_service_manager("READY=1");
}

void SiteServer::reload_refused(const std::string& error) {
    if (!impl_) return;
    impl_->metrics.reload_refused();
    impl_->log->write(LogLevel::kError, "reload-refused",
                      {{"error", error}, {"note", "the config in force stays"}});
    // The service manager shows the status line; readiness stays, with the old config.
    notify_service_manager("READY=1\nSTATUS=reload refused: " + error);
}

bool SiteServer::logs_to_standard_error() const {
    return impl_ && impl_->log->to_standard_error();
}

void SiteServer::drain() {
    if (!impl_) return;
    Impl* self = impl_.get();
    notify_service_manager("STOPPING=1");
    MetricsEndpoint* endpoint = self->metrics_endpoint.get();
    self->loops->close_listeners([endpoint] {
        if (endpoint) endpoint->close();
    });
    const auto until = Clock::now() + milliseconds(self->options.config.limits.drain_ms);
    while (self->metrics.open_connections() > 0 && Clock::now() < until)
        std::this_thread::sleep_for(kDrainPoll);
    self->log->write("drained", {{"cut", std::to_string(self->metrics.open_connections())}});
    stop();
}

// The loops, the workers and the store watch (which writes the last uses once more).
void SiteServer::stop_threads() {
    Impl* self = impl_.get();
    if (self->loops) self->loops->stop();
    if (self->pool) self->pool->stop();
    if (self->watch) self->watch->stop();
}

void SiteServer::stop() {
    if (!impl_) return;
    stop_threads();
    impl_->tally->flush();
    impl_->log->write("stop", {});
    impl_.reset();
}

std::string SiteServer::listening_text() const {
    if (!impl_) return {};
    const SiteConfig& c = impl_->options.config;
    return "listening on " + c.address + ":" + std::to_string(c.authentication_port) + " and " +
           c.address + ":" + std::to_string(c.registration_port);
}

std::uint16_t SiteServer::metrics_port() const {
    return impl_ && impl_->metrics_endpoint ? impl_->metrics_endpoint->port() : 0;
}

const SiteMetrics* SiteServer::metrics() const {
    return impl_ ? &impl_->metrics : nullptr;
}

}  // namespace vtapa
