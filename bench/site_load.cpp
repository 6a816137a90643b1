// SPDX-License-Identifier: Apache-2.0
// The site server under load, as its own process (`vtapa site serve` on 127.0.0.50, inside
// a private network namespace, tests/netns.sh), spoken to from many loopback addresses:
//   SiteHostilePeers       5,000 idle and 500 slow-loris connections from other addresses and
//                          a flood of expensive messages (message 3 of three blocks sealed
//                          to the site around junk, three private-key operations each) while
//                          genuine clients authenticate 1,000 times: the share that succeed
//                          and their p99 latency against 2,000 with the site idle, 1,000
//                          before the attack and 1,000 after (goal: >= 99 %, p99 within 3x);
//                          the site, the genuine client and the attackers on processors of
//                          their own where there are 8 or more
//   SiteIdleConnections    10,000 connections held open at once: the server's memory for
//                          each, and a genuine client's p99 beside them
//   SiteThroughput/N       exchanges a second with the site pinned to N cores (with the
//                          default workers and event loops for them), the clients on the
//                          other cores (one exchange driver thread each, exchange_driver.h)
//                          with their messages prepared beforehand (and the cheapest client
//                          key of two to five primes, see FastClient),
//                          against two floors: N x the site's own work per exchange measured
//                          on one of its cores (ratio), and N x that work plus one
//                          connection's cost from SiteConnectionCost (ratio2, goal: >= 0.8)
//   SiteThroughputPostgres/N  the same with a PostgreSQL store (a server of its own on the
//                          clients' processors, as a database machine apart would be)
//   SiteConnectionCost     the site's processor time for a connection of one message that
//                          needs no crypto: what each exchange costs beside the floor
// Each runs once (Iterations(1)) and reports its figures as counters.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pwd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/open_file_limit.h"
#include "bench_user.h"
#include "crypto/rsa_envelope.h"
#include "exchange_driver.h"
#include "multi_prime_key.h"
#include "server/site_exchange.h"
#include "server/site_key.h"
#include "server/site_store.h"
#include "site_peer.h"

namespace {

using namespace vtapa;
using Clock = std::chrono::steady_clock;

constexpr const char* kSite = "127.0.0.50";
constexpr const char* kMetrics = "127.0.0.50:9733";
constexpr std::string_view kUrl = "https://bank.bench.test/login";
constexpr std::string_view kSecret = "0123456789abcdefghij ABCDEFGHIJK";

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

// Processors [first, first + count) of this machine.
cpu_set_t cpus(int first, int count) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = first; c < first + count; ++c) CPU_SET(c, &set);
    return set;
}

// Moves the calling thread (only) onto set.
void run_on(const cpu_set_t& set) {
    ::sched_setaffinity(0, sizeof set, &set);
}

// The processor time a process has used so far, in ms (its threads and the kernel's work
// on its behalf).
double process_cpu_ms(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t after_name = text.rfind(')');
    if (after_name == std::string::npos) return 0;
    std::istringstream fields(text.substr(after_name + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    return ticks * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}

// TCP segments sent again so far in this network namespace: a lost SYN or segment costs
// its connection a second or more, so any at all tell that the figures wait on the network.
double tcp_retransmits() {
    std::ifstream in("/proc/net/snmp");
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Tcp:", 0) != 0) continue;
        std::istringstream words(line);
        std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
        if (names.empty()) {
            names = w;
            continue;
        }
        for (std::size_t i = 0; i < names.size() && i < w.size(); ++i)
            if (names[i] == "RetransSegs") return std::stod(w[i]);
    }
    return 0;
}

// The busy and total time of processors [first, first + count) so far, in ticks, whoever
// ran on them: with the site's own processor time it tells how much other work took.
std::pair<double, double> processors_busy(int first, int count) {
    std::ifstream in("/proc/stat");
    double busy = 0, total = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9')
            continue;
        std::istringstream words(line.substr(3));
        int cpu = 0;
        words >> cpu;
        if (cpu < first || cpu >= first + count) continue;
        double v[8] = {};
        for (double& x : v) words >> x;  // user nice system idle iowait irq softirq steal
        const double idle = v[3] + v[4];
        const double all = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
        busy += all - idle;
        total += all;
    }
    return {busy, total};
}

double thread_cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

std::string source(int a, int b, int c) {
    return "127." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

// The client of the load: a 2048-bit key with exponent 65537 (all the site accepts) whose
// private operation is the cheapest of two to five primes on this machine (the site sees the
// modulus and exponent only). In plain arithmetic k primes take about 4 / k^2 of the work of
// two, but OpenSSL runs two-prime 2048-bit keys on AVX-512 IFMA where the processor has it,
// which halves theirs.
struct FastClient {
    PkeyPtr pkey;
    test::TestClient client;
    RsaKey public_numbers;
    int primes = 0;

    bool make() {
        PkeyPtr best;
        double best_ms = 0;
        for (const int p : {2, 3, 4, 5}) {
            pkey = bench::multi_prime_rsa_key(p);
            const double ms = pkey ? private_operation_ms() : 0;
            if (ms > 0 && (!best || ms < best_ms)) {
                best = std::move(pkey);
                best_ms = ms;
                primes = p;
            }
        }
        pkey = std::move(best);
        if (!pkey) return false;
        BIGNUM *n = nullptr, *e = nullptr;
        if (!EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_N, &n) ||
            !EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_E, &e))
            return false;
        public_numbers.n.reset(n);
        public_numbers.e.reset(e);
        return encode_public_blob(public_numbers, client.public_blob) > 0;
    }
    // The time of opening a sealed block with pkey, the best of a few; 0 when it fails.
    double private_operation_ms() const {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr), EVP_PKEY_CTX_free);
        test::Bytes plain(32, 7), sealed(256);
        std::size_t n = sealed.size();
        if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
            EVP_PKEY_encrypt(ctx.get(), sealed.data(), &n, plain.data(), plain.size()) <= 0)
            return 0;
        double best = 0;
        for (int i = 0; i < 20; ++i) {
            const double t0 = thread_cpu_ms();
            if (!open(sealed)) return 0;
            const double ms = thread_cpu_ms() - t0;
            if (i == 0 || ms < best) best = ms;
        }
        return best;
    }
    // The plain text of a reply sealed to this key (one block).
    // With a key object of the caller's own (own): OpenSSL 3.0 makes the threads that share
    // one take turns at its lock.
    std::optional<test::Bytes> open(std::span<const std::uint8_t> sealed,
                                    EVP_PKEY* own = nullptr) const {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new_from_pkey(nullptr, own ? own : pkey.get(), nullptr),
            EVP_PKEY_CTX_free);
        test::Bytes out(256);
        std::size_t n = out.size();
        if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
            EVP_PKEY_decrypt(ctx.get(), out.data(), &n, sealed.data(), sealed.size()) <= 0)
            return std::nullopt;
        out.resize(n);
        return out;
    }
    // One registration at the site: the client identifier, empty on failure.
    std::string register_at(const std::string& from) const {
        test::SitePeer c(kSite, kRegistrationPort, from);
        auto m2 = c.ask(client.registration_request());
        auto plain = m2 ? open(*m2) : std::nullopt;
        if (!plain || plain->size() < kRegistrationIssueSize) return {};
        test::Issued issued;
        issued.client_id.assign(reinterpret_cast<const char*>(plain->data() + kHeaderSize),
                                kClientIdLength);
        std::memcpy(issued.session_key.data(), plain->data() + kHeaderSize + kClientIdLength + 1,
                    kSessionKeyLength);
        auto m4 = c.ask(client.registration_submission(issued, kSecret));
        return m4 && client.registration_answer(issued, *m4) == "SUCCESS" ? issued.client_id
                                                                          : std::string();
    }
    // The session key of message 2 of an authentication sealed to this key; own: as for
    // open().
    std::optional<test::SessionKey> session_key(std::span<const std::uint8_t> m2,
                                                EVP_PKEY* own = nullptr) const {
        auto plain = open(m2, own);
        if (!plain || plain->size() < kSessionKeyMessageSize) return std::nullopt;
        test::SessionKey key;
        std::memcpy(key.data(), plain->data() + kHeaderSize, kSessionKeyLength);
        return key;
    }
    // One authentication from prepared message 1 as the exchange driver runs it: the secret
    // must come back. own: as for open().
    bench::Exchange authentication(const test::Bytes& m1, EVP_PKEY* own) const {
        using Kind = bench::ExchangeStep::Kind;
        return [this, &m1, own, key = std::optional<test::SessionKey>()](
                   const bench::Bytes* reply) mutable -> bench::ExchangeStep {
            if (!reply) return {Kind::kSend, m1};
            if (!key) {
                key = session_key(*reply, own);
                if (!key) return {};
                return {Kind::kSend, client.authentication_confirmation(*key, kUrl)};
            }
            auto answer = client.final_answer(*key, *reply);
            return {answer && answer->answer == kSecret ? Kind::kSucceeded : Kind::kFailed, {}};
        };
    }
    // One authentication from prepared message 1; true when the secret came back.
    bool authenticate(const test::Bytes& m1, const std::string& from,
                      EVP_PKEY* own = nullptr) const {
        test::SitePeer c(kSite, kAuthenticationPort, from);
        auto m2 = c.ask(m1);
        const std::optional<test::SessionKey> key = m2 ? session_key(*m2, own) : std::nullopt;
        return key && test::end_authentication(c, client, *key, kUrl) == kSecret;
    }
};

// The site: its key, reply-key file and store in a folder of its own, the server process.
class LoadSite {
  public:
    // store: the registrations' store; empty: an SQLite file in the site's folder.
    explicit LoadSite(std::vector<std::string> extra, const cpu_set_t* cpus = nullptr,
                      const std::string& store = {}) {
        if (!std::getenv("VTAPA_IN_NETNS")) {
            why_ = "needs a private network namespace (run under tests/netns.sh)";
            return;
        }
        raise_open_file_limit(1 << 17);  // the attackers' sockets live in this process
        root_ = bench::temp_folder();
        PkeyPtr key = generate_site_key();
        std::string error;
        if (!key || !write_site_key(root_ + "/site.pem", key.get(), error)) {
            why_ = "no site key";
            return;
        }
        site_public_ = rsa_key_from_pkey(key.get());
        sudatprk_.resize(300);
        RAND_bytes(sudatprk_.data(), int(sudatprk_.size()));
        std::ofstream(root_ + "/sudatprk.ktd", std::ios::binary)
            .write(reinterpret_cast<const char*>(sudatprk_.data()),
                   std::streamsize(sudatprk_.size()));
        // Another build of the server may be measured with the same load.
        const char* server = std::getenv("VTAPA_BENCH_SERVER");
        std::vector<std::string> args = {server ? server : VTAPA_TOOL_FILE,
                                         "site",
                                         "serve",
                                         "--key",
                                         root_ + "/site.pem",
                                         "--address",
                                         kSite,
                                         "--sudatprk",
                                         root_ + "/sudatprk.ktd",
                                         "--store",
                                         store.empty() ? root_ + "/site.db" : store,
                                         "--metrics",
                                         kMetrics,
                                         "--log-file",
                                         root_ + "/site.log"};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            if (cpus) ::sched_setaffinity(0, sizeof *cpus, cpus);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        for (int i = 0; i < 500 && metrics().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (metrics().empty()) why_ = "the site server does not start";
    }
    ~LoadSite() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }
    const std::string& why_not() const { return why_; }

    void fill(test::TestClient& c) const {
        c.site_key = site_public_.get();
        c.reply_key = reply_key(sudatprk_);
        c.mask = default_message_mask();
    }
    long rss_kib() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        return 0;
    }
    std::string metrics() const {
        test::SitePeer http(kSite, 9733, "127.0.0.1", 2000);
        if (!http.connected()) return {};
        http.send("GET /metrics HTTP/1.1\r\n\r\n");
        return http.received();
    }
    double metric(const std::string& line_start) const {
        const std::string text = metrics();
        const std::size_t at = text.find("\n" + line_start + " ");
        return at == std::string::npos ? -1 : std::stod(text.substr(at + line_start.size() + 2));
    }
    std::string root() const { return root_; }
    // blocks blocks sealed to the site's key, opening to junk.
    test::Bytes sealed_junk(int blocks) const {
        const std::size_t per_block = std::size_t(site_public_->size() - kRsaOaepOverhead);
        test::Bytes junk(per_block * std::size_t(blocks), 0x5A);
        test::Bytes out(std::size_t(site_public_->size() * blocks));
        const int n = rsa_seal(junk, out, site_public_.get());
        out.resize(n > 0 ? std::size_t(n) : 0);
        return out;
    }
    pid_t pid() const { return pid_; }

  private:
    std::string root_, why_;
    test::Bytes sudatprk_;
    RsaKeyPtr site_public_;
    pid_t pid_ = -1;
};

// A client of the site, registered; m1 its prepared first message. nullptr, or why not.
const char* registered(const LoadSite& site, FastClient& fc, test::Bytes& m1) {
    if (!fc.make()) return "no client key";
    site.fill(fc.client);
    const std::string id = fc.register_at("127.0.0.1");
    if (id.empty()) return "registration failed";
    m1 = fc.client.authentication_request(id, kUrl);
    return nullptr;
}

// n authentications from 100 addresses in turn: each one's time in ms, failures uncounted.
std::vector<double> genuine_round(const FastClient& fc, const test::Bytes& m1, int n, int& ok) {
    std::vector<double> times;
    ok = 0;
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        if (fc.authenticate(m1, source(0, 200, 1 + i % 100))) {
            ++ok;
            times.push_back(ms_since(t0));
        }
    }
    return times;
}

// Connections that a thread keeps open from its addresses, opening a new one whenever the
// site closes one; slow ones send a byte of a frame every 250 ms.
void hold(std::atomic<bool>& going, std::vector<std::string> from, int each, bool slow) {
    struct Held {
        UniqueFd fd;
        std::size_t from;
    };
    std::vector<Held> held;
    auto open = [&](std::size_t f) {
        held.push_back({UniqueFd(test::connect_from(from[f], kSite, kAuthenticationPort, 100)), f});
    };
    for (std::size_t f = 0; f < from.size(); ++f)
        for (int i = 0; i < each; ++i) open(f);
    const std::string dribble = test::prefix_text(1000);
    std::size_t sent = 0;
    while (going) {
        std::vector<pollfd> fds;
        for (const Held& h : held) fds.push_back({h.fd.get(), POLLIN, 0});
        ::poll(fds.data(), fds.size(), 250);
        for (std::size_t i = 0; i < held.size(); ++i) {
            bool gone = !held[i].fd;
            if (!gone && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                char b[64];
                gone = ::recv(held[i].fd.get(), b, sizeof b, MSG_DONTWAIT) <= 0;
            }
            if (!gone && slow)
                gone = ::send(held[i].fd.get(), dribble.data() + sent % 4, 1, MSG_NOSIGNAL) != 1;
            if (gone)
                held[i].fd = UniqueFd(
                    test::connect_from(from[held[i].from], kSite, kAuthenticationPort, 100));
        }
        ++sent;
    }
}

// Message 1 for a registered client, then as message 3 three blocks sealed to the site's
// public key (anyone has it) around junk: the site opens all three, three private-key
// operations, before it finds no confirmation in them; as fast as the site lets it.
void flood(std::atomic<bool>& going, const test::Bytes& m1, const test::Bytes& garbage,
           std::vector<std::string> from, std::atomic<long>& sent) {
    for (std::size_t i = 0; going; ++i) {
        test::SitePeer c(kSite, kAuthenticationPort, from[i % from.size()], 2000);
        if (c.ask(m1)) {
            c.send(test::framed_text(garbage));
            c.received();
            ++sent;
        }
    }
}

// The processors of the hostile-peer run: the site, the genuine client and the attackers
// each on their own (on a machine of 8 processors or more), as they would be on machines of
// their own; else all share.
struct HostileLayout {
    bool separate = false;
    cpu_set_t site{}, genuine{}, attackers{};

    HostileLayout() {
        const int cores = int(std::thread::hardware_concurrency());
        if (cores < 8) return;
        separate = true;
        const int attacking = cores / 3;
        site = cpus(0, cores - attacking - 1);
        genuine = cpus(cores - attacking - 1, 1);
        attackers = cpus(cores - attacking, attacking);
    }
};

void SiteHostilePeers(benchmark::State& state) {
    const HostileLayout layout;
    LoadSite site({}, layout.separate ? &layout.site : nullptr);
    if (!site.why_not().empty()) return state.SkipWithError(site.why_not().c_str());
    if (layout.separate) run_on(layout.genuine);
    FastClient fc;
    test::Bytes m1;
    if (const char* why = registered(site, fc, m1)) return state.SkipWithError(why);
    // Each attacker thread moves onto the attackers' processors first.
    auto attacker = [&](auto work) {
        return [&layout, work]() mutable {
            if (layout.separate) run_on(layout.attackers);
            work();
        };
    };
    for (auto _ : state) {
        int ok = 0;
        std::vector<double> idle = genuine_round(fc, m1, 1000, ok);
        std::atomic<bool> going{true};
        std::atomic<long> flooded{0};
        const test::Bytes garbage = site.sealed_junk(3);
        std::vector<std::thread> attackers;
        for (int t = 0; t < 10; ++t) {  // 5,000 idle: 10 threads x 25 addresses x 20
            std::vector<std::string> from;
            for (int a = 0; a < 25; ++a) from.push_back(source(1, t, a + 1));
            attackers.emplace_back(attacker([&going, from] { hold(going, from, 20, false); }));
        }
        for (int t = 0; t < 2; ++t) {  // 500 slow: 2 threads x 25 addresses x 10
            std::vector<std::string> from;
            for (int a = 0; a < 25; ++a) from.push_back(source(2, t, a + 1));
            attackers.emplace_back(attacker([&going, from] { hold(going, from, 10, true); }));
        }
        for (int t = 0; t < 4; ++t) {  // the flood: 4 threads x 20 addresses
            std::vector<std::string> from;
            for (int a = 0; a < 20; ++a) from.push_back(source(3, t, a + 1));
            attackers.emplace_back(attacker([&going, &m1, &garbage, &flooded, from] {
                flood(going, m1, garbage, from, flooded);
            }));
        }
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const double held = site.metric("vtapa_site_connections_open{service=\"authentication\"}");
        const double cpu0 = process_cpu_ms(site.pid());
        const auto t0 = Clock::now();
        int attacked_ok = 0;
        const std::vector<double> attacked = genuine_round(fc, m1, 1000, attacked_ok);
        const double site_cores = (process_cpu_ms(site.pid()) - cpu0) / ms_since(t0);
        const long flood_count = flooded.load();
        going = false;
        for (auto& t : attackers) t.join();
        // The idle figure pools a round before the attack and one after it, so that a change
        // in the machine's other load during the run weighs on both sides alike.
        std::this_thread::sleep_for(std::chrono::seconds(3));  // the attack's connections end
        int after_ok = 0;
        const std::vector<double> after = genuine_round(fc, m1, 1000, after_ok);
        const double before_p99 = percentile(idle, 0.99);
        idle.insert(idle.end(), after.begin(), after.end());
        const double idle_p99 = percentile(idle, 0.99), attacked_p99 = percentile(attacked, 0.99);
        state.counters["idle_ok"] = ok + after_ok;
        state.counters["idle_p50_ms"] = percentile(idle, 0.5);
        state.counters["idle_p99_ms"] = idle_p99;
        state.counters["idle_before_p99_ms"] = before_p99;
        state.counters["idle_after_p99_ms"] = percentile(after, 0.99);
        state.counters["attack_ok_pct"] = attacked_ok / 10.0;
        state.counters["attack_p50_ms"] = percentile(attacked, 0.5);
        state.counters["attack_p99_ms"] = attacked_p99;
        state.counters["p99_ratio"] = idle_p99 > 0 ? attacked_p99 / idle_p99 : 0;
        state.counters["held_open"] = held;
        state.counters["flood_messages"] = double(flood_count);
        state.counters["site_cores_busy"] = site_cores;
        state.counters["separate_cpus"] = layout.separate;
    }
    run_on(cpus(0, int(std::thread::hardware_concurrency())));
}
BENCHMARK(SiteHostilePeers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void SiteIdleConnections(benchmark::State& state) {
    LoadSite site({"--first-frame-ms", "600000", "--exchange-ms", "600000"});
    if (!site.why_not().empty()) return state.SkipWithError(site.why_not().c_str());
    FastClient fc;
    test::Bytes m1;
    if (const char* why = registered(site, fc, m1)) return state.SkipWithError(why);
    for (auto _ : state) {
        int ok = 0;
        const std::vector<double> idle = genuine_round(fc, m1, 300, ok);
        const long rss0 = site.rss_kib();
        std::vector<UniqueFd> held;
        // 250 addresses x 40: within each address's burst, paced by the site's global rate.
        for (int a = 0; a < 250; ++a) {
            for (int i = 0; i < 40; ++i)
                held.emplace_back(test::connect_from(source(4, a / 200, 1 + a % 200), kSite,
                                                     kAuthenticationPort, 100));
            if (a % 40 == 39) std::this_thread::sleep_for(std::chrono::milliseconds(600));
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double open = site.metric("vtapa_site_connections_open{service=\"authentication\"}");
        const long rss1 = site.rss_kib();
        int held_ok = 0;
        const std::vector<double> beside = genuine_round(fc, m1, 300, held_ok);
        state.counters["held_open"] = open;
        state.counters["kib_per_connection"] = open > 0 ? double(rss1 - rss0) / open : 0;
        state.counters["idle_p99_ms"] = percentile(idle, 0.99);
        state.counters["held_p99_ms"] = percentile(beside, 0.99);
        state.counters["held_ok"] = held_ok;
    }
}
BENCHMARK(SiteIdleConnections)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The site's own work for one exchange on this thread: both messages of an authentication
// through SiteExchange, the store lookup included, the client's work not counted. Processor
// time of the thread, so that other work on the machine does not stretch it.
double site_work_ms(const FastClient& fc, const std::string& root, const std::string& store_file) {
    std::string error;
    RsaKeyPtr key = load_site_key(root + "/site.pem", error);
    auto store_key = key ? store_key_from_site_key(*key) : std::nullopt;
    if (!store_key) return 0;
    auto store = open_site_store(store_file, &*store_key, {1}, error);
    SiteContext context;
    if (!store || !make_site_context(context, std::move(key), fc.client.reply_key,
                                     default_message_mask(), {}, store.get()))
        return 0;
    SiteRegistration r;
    r.client_id = "{00000000-0000-4000-8000-000000000001}";
    r.public_blob = fc.client.public_blob;
    r.secret = std::string(kSecret);
    if (!store->add(r)) return 0;
    const test::Bytes m1 = fc.client.authentication_request(r.client_id, kUrl);
    // Three batches; the fastest, so that one the machine slowed (other work on its cores,
    // or on the host's under this virtual machine) does not lift the floor.
    constexpr int kBatches = 3, kRounds = 50;
    std::vector<double> batches;
    for (int b = 0; b < kBatches; ++b) {
        double total = 0;
        for (int i = 0; i < kRounds; ++i) {
            SiteExchange ex(context, SiteService::kAuthentication);
            test::Bytes a = m1;
            double t0 = thread_cpu_ms();
            ExchangeReply r2 = ex.on_message(a);
            total += thread_cpu_ms() - t0;
            const std::optional<test::SessionKey> sk = fc.session_key(r2.body);
            if (!sk) return 0;
            test::Bytes m3 = fc.client.authentication_confirmation(*sk, kUrl);
            t0 = thread_cpu_ms();
            ex.on_message(m3);
            total += thread_cpu_ms() - t0;
        }
        batches.push_back(total / kRounds);
    }
    return *std::min_element(batches.begin(), batches.end());
}

// Enough clients at once that the workers always have a message waiting.
constexpr int kExchangesPerWorker = 8;

// The site's processors, then the clients' (the rest).
int throughput_clients(int workers) {
    return int(std::thread::hardware_concurrency()) - workers;
}

// The site's options for the throughput cases: no connection rate limits, extra options
// after those. Workers and event loops are the defaults for the processors the site is
// given (one loop per processor; one worker per processor, two with a PostgreSQL store).
std::vector<std::string> throughput_options(std::vector<std::string> extra = {}) {
    const std::string unbounded = "1000000000";
    std::vector<std::string> o = {"--connection-rate",
                                  unbounded,
                                  "--connection-burst",
                                  unbounded,
                                  "--connection-rate-per-source",
                                  unbounded,
                                  "--connection-burst-per-source",
                                  unbounded};
    o.insert(o.end(), extra.begin(), extra.end());
    return o;
}

// kExchangesPerWorker x workers exchanges at once (slots), each made by start(slot) and run
// over a connection of its own to port from an address of its slot (127.5.slot.*, 127.6.*
// with first_octet 6), by one driver thread on each processor after the site's, for 3 s after
// 0.5 s: the rate and where the time went, as counters.
template <class Start>
double measure_exchanges(benchmark::UserCounters& counters, const LoadSite& site, int workers,
                         std::uint16_t port, int first_octet, Start start) {
    const int cores = int(std::thread::hardware_concurrency());
    const int drivers = cores - workers, slots = kExchangesPerWorker * workers;
    std::atomic<bool> going{true};
    std::atomic<long> done{0}, failed{0};
    std::vector<std::thread> clients;
    for (int d = 0, first = 0; d < drivers; ++d) {
        bench::DriverLoad load;
        load.site = kSite;
        load.port = port;
        load.first_slot = first;
        load.in_flight = slots / drivers + (d < slots % drivers ? 1 : 0);
        first += load.in_flight;
        if (load.in_flight == 0) continue;
        load.source = [first_octet](int slot, long n) {
            return source(first_octet, slot, 1 + int(n % 200));
        };
        load.start = start;
        clients.emplace_back([&, load = std::move(load), d] {
            run_on(cpus(workers + d, 1));
            bench::drive_exchanges(load, going, done, failed);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long d0 = done.load();
    const double site0 = process_cpu_ms(site.pid()), clients0 = process_cpu_ms(::getpid());
    const double retransmits0 = tcp_retransmits();
    const auto processors0 = processors_busy(0, workers);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double wall_ms = ms_since(t0);
    const double exchanges = double(done.load() - d0);
    const double site_ms = process_cpu_ms(site.pid()) - site0;
    const double clients_ms = process_cpu_ms(::getpid()) - clients0;
    const double retransmits = tcp_retransmits() - retransmits0;
    const auto processors1 = processors_busy(0, workers);
    going = false;
    for (auto& c : clients) c.join();
    const double ticks = processors1.second - processors0.second;
    const double rate = exchanges / (wall_ms / 1000.0);
    counters["exchanges_per_s"] = rate;
    counters["failed"] = double(failed.load());
    // Where the time went: the site's processor time per exchange, how busy the site's
    // processors were (by the site, and by anything: above site_busy by what other work on
    // the machine took of them), and the clients' processor time per exchange.
    counters["site_cpu_ms"] = exchanges > 0 ? site_ms / exchanges : 0;
    counters["site_busy"] = site_ms / wall_ms / workers;
    counters["site_cpus_busy"] = ticks > 0 ? (processors1.first - processors0.first) / ticks : 0;
    counters["client_cpu_ms"] = exchanges > 0 ? clients_ms / exchanges : 0;
    counters["client_busy"] = clients_ms / wall_ms / (cores - workers);
    counters["tcp_retransmits"] = retransmits;
    return exchanges > 0 ? site_ms / exchanges : 0;
}

// A PostgreSQL server of the benchmark's own, made fresh in a temporary folder (initdb and
// pg_ctl of the Debian package, a socket in that folder, no TCP), run as "nobody" when the
// benchmark runs as root, and removed with the object. Its processes keep the processors of
// the thread that makes it.
class BenchPostgres {
  public:
    BenchPostgres() : root_(bench::temp_folder()) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec))
            if (std::filesystem::exists(e.path() / "bin/initdb", ec))
                bin_ = std::max(bin_, (e.path() / "bin").string());
        if (bin_.empty()) {
            why_ = "no PostgreSQL server installed (Debian package postgresql)";
            return;
        }
        if (::geteuid() == 0) {
            const passwd* nobody = ::getpwnam("nobody");
            if (!nobody || ::chown(root_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
                why_ = "cannot hand the folder to the user nobody";
                return;
            }
            as_nobody_ = true;
        }
        if (run(bin_ + "/initdb -D " + root_ + "/data -U vtapa --auth=trust -E UTF8 >" + root_ +
                "/initdb.log 2>&1") != 0 ||
            run(bin_ + "/pg_ctl -D " + root_ + "/data -l " + root_ +
                "/server.log -w -t 60 -o \"-k " + root_ +
                " -c listen_addresses=\" start >/dev/null 2>&1") != 0) {
            why_ = "the PostgreSQL server does not start (see " + root_ + ")";
            return;
        }
        started_ = true;
    }
    ~BenchPostgres() {
        if (started_)
            run(bin_ + "/pg_ctl -D " + root_ + "/data -m immediate -w stop >/dev/null 2>&1");
        std::error_code ec;
        if (why_.empty()) std::filesystem::remove_all(root_, ec);
    }
    const std::string& why_not() const { return why_; }
    // A new, empty database: its URI, empty when it cannot be made.
    std::string fresh_database() {
        const std::string name = "site" + std::to_string(++databases_);
        if (!started_ ||
            run(bin_ + "/createdb -h " + root_ + " -U vtapa " + name + " >/dev/null 2>&1") != 0)
            return {};
        return "postgresql://vtapa@/" + name + "?host=" + root_;
    }

  private:
    int run(const std::string& command) const {
        // The command's own quotes are double quotes, so the outer single ones hold.
        const std::string line =
            as_nobody_ ? "runuser -u nobody -- sh -c '" + command + "'" : command;
        return std::system(line.c_str());
    }

    std::string root_, bin_, why_;
    bool as_nobody_ = false, started_ = false;
    int databases_ = 0;
};

// What an exchange costs the site beside its crypto: the site on one processor answers
// every message 1 with a keyword at once (--unsupported), so each connection is the accept,
// one message through the workers, the reply, the close and the log line. The site's
// processor time per connection, in ms; 0 when it cannot be measured.
double connection_cost_ms(benchmark::UserCounters& counters) {
    const int cores = int(std::thread::hardware_concurrency());
    const cpu_set_t site_cpus = cpus(0, 1);
    LoadSite site(throughput_options({"--unsupported"}), &site_cpus);
    FastClient fc;
    if (!site.why_not().empty() || !fc.make()) return 0;
    site.fill(fc.client);
    const test::Bytes m1 =
        fc.client.authentication_request("{00000000-0000-4000-8000-000000000001}", kUrl);
    const double ms = measure_exchanges(counters, site, 1, kAuthenticationPort, 6, [&](int) {
        return [&](const bench::Bytes* reply) {
            using Kind = bench::ExchangeStep::Kind;
            return reply ? bench::ExchangeStep{Kind::kSucceeded, {}}
                         : bench::ExchangeStep{Kind::kSend, m1};
        };
    });
    run_on(cpus(0, cores));
    return ms;
}

// SiteConnectionCost's figure, measured once a run for the throughput cases' second floor.
double connection_cost_once() {
    static const double ms = [] {
        benchmark::UserCounters ignored;
        return connection_cost_ms(ignored);
    }();
    return ms;
}

// The site on `workers` processors with the store a new one of make_store() gives (and
// each floor measurement on a new one too), against both floors.
template <class MakeStore>
void throughput(benchmark::State& state, MakeStore make_store) {
    const int workers = int(state.range(0));
    const int cores = int(std::thread::hardware_concurrency());
    if (throughput_clients(workers) < 2)
        return state.SkipWithError("too few cores for the site and its clients");
    const double connection_ms = connection_cost_once();
    if (connection_ms <= 0) return state.SkipWithError("a connection's cost cannot be measured");
    run_on(cpus(workers, cores - workers));
    const std::string store = make_store(-1);
    if (store.empty()) return state.SkipWithError("no store for the site");
    const cpu_set_t site_cpus = cpus(0, workers);
    LoadSite site(throughput_options(), &site_cpus, store);
    if (!site.why_not().empty()) return state.SkipWithError(site.why_not().c_str());
    FastClient fc;
    test::Bytes m1;
    if (const char* why = registered(site, fc, m1)) return state.SkipWithError(why);
    // On each of the site's processors in turn, while the site is idle, before the run and
    // after it: the floor is the work of the processors the site runs on (on a virtual
    // machine they differ by a third), the lower of the two.
    int measured = 0;
    auto floor_now = [&] {
        double ms = 0;
        for (int c = 0; c < workers; ++c) {
            const std::string floor_store = make_store(measured++);
            run_on(cpus(c, 1));
            ms += floor_store.empty() ? 0 : site_work_ms(fc, site.root(), floor_store) / workers;
        }
        run_on(cpus(workers, cores - workers));
        return ms;
    };
    const double floor_before = floor_now();
    if (floor_before <= 0) return state.SkipWithError("the site's work cannot be measured");
    // A key object for each slot: OpenSSL makes the threads that share one take turns at it.
    std::vector<PkeyPtr> own_keys;
    for (int i = 0; i < kExchangesPerWorker * workers; ++i)
        own_keys.emplace_back(EVP_PKEY_dup(fc.pkey.get()));
    for (auto _ : state) {
        const double site_cpu_ms = measure_exchanges(
            state.counters, site, workers, kAuthenticationPort, 5,
            [&](int slot) { return fc.authentication(m1, own_keys[std::size_t(slot)].get()); });
        const double floor_after = floor_now();
        const double floor_ms =
            floor_after > 0 ? std::min(floor_before, floor_after) : floor_before;
        const double ideal = std::min(workers, 8) * 1000.0 / floor_ms;
        const double ideal2 = std::min(workers, 8) * 1000.0 / (floor_ms + connection_ms);
        state.counters["floor_ms"] = floor_ms;
        state.counters["ideal_per_s"] = ideal;
        state.counters["ratio"] = state.counters["exchanges_per_s"] / ideal;
        state.counters["connection_ms"] = connection_ms;
        state.counters["ideal2_per_s"] = ideal2;
        state.counters["ratio2"] = state.counters["exchanges_per_s"] / ideal2;
        // The share of the site's processor time that is the exchange's own work: what the
        // ratio would be on processors of its own with clients enough.
        state.counters["site_efficiency"] = site_cpu_ms > 0 ? floor_ms / site_cpu_ms : 0;
        state.counters["client_key_primes"] = fc.primes;
    }
    run_on(cpus(0, cores));
}

// An SQLite file in a folder of the run's own (-1: the site's, else floor measurement n).
void SiteThroughput(benchmark::State& state) {
    const std::string folder = bench::temp_folder();
    throughput(state, [&](int n) {
        return folder + (n < 0 ? std::string("/site.db") : "/floor-" + std::to_string(n) + ".db");
    });
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}
BENCHMARK(SiteThroughput)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// A new database of a PostgreSQL server started for the case, on the clients' processors.
void SiteThroughputPostgres(benchmark::State& state) {
    const int workers = int(state.range(0)), cores = int(std::thread::hardware_concurrency());
    if (throughput_clients(workers) < 2)
        return state.SkipWithError("too few cores for the site and its clients");
    run_on(cpus(workers, cores - workers));
    BenchPostgres postgres;
    if (!postgres.why_not().empty()) return state.SkipWithError(postgres.why_not().c_str());
    throughput(state, [&](int) { return postgres.fresh_database(); });
}
BENCHMARK(SiteThroughputPostgres)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void SiteConnectionCost(benchmark::State& state) {
    if (throughput_clients(1) < 2) return state.SkipWithError("too few cores");
    for (auto _ : state)
        if (connection_cost_ms(state.counters) <= 0)
            return state.SkipWithError("the site does not start");
}
BENCHMARK(SiteConnectionCost)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
