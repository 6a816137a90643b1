// SPDX-License-Identifier: Apache-2.0
#include "server/site_config.h"

#include <array>
#include <optional>
#include <set>

#include "base/bytes.h"
#include "base/cursor.h"
#include "base/file_layer.h"
#include "base/ipv4_address.h"
#include "base/number_text.h"

namespace vtapa {

namespace {

constexpr std::size_t kMaxConfigFile = 1024 * 1024;
constexpr std::uint32_t kNoUpperBound = 1000000000;
// One day, 86,400,000 ms, which fits the 32-bit fields.
constexpr std::uint32_t kMaxMs = 24 * 3600 * 1000;

enum class Kind { kText, kAddress, kAddressPort, kNumber, kPort, kYesNo, kLogFormat, kMask };

struct Key {
    std::string_view name;
    Kind kind;
    // Inclusive bounds, used for kNumber and kPort; the other kinds leave both at 0.
    std::uint32_t min;
    std::uint32_t max;
    // When false, restart_only_changes() reports a difference in this key.
    bool reloadable;
    std::string_view help;
    // Gives the member's address in whichever config is passed, so one table serves them all.
    void* (*field)(SiteConfig&);
};

// A lambda without captures converts to the plain function pointer in Key. member may be nested,
// as in limits.drain_ms.
#define VTAPA_FIELD(member) [](SiteConfig& c) -> void* { return &c.member; }

// Every key, in the order the documented file lists them.
const std::array kKeys = {
    Key{"key", Kind::kText, 0, 0, false, "PEM private key of the site (vtapa site keygen)",
        VTAPA_FIELD(key_path)},
    Key{"previous-key", Kind::kText, 0, 0, false,
        "during a key rotation, the site's key before key: clients that still seal to it are "
        "served, and the store's secrets are re-sealed under key; empty: none",
        VTAPA_FIELD(previous_key_path)},
    Key{"address", Kind::kAddress, 0, 0, false, "dotted IPv4 address to listen on",
        VTAPA_FIELD(address)},
    Key{"sudatprk", Kind::kText, 0, 0, false,
        "the site's copy of the data file the reply key comes from", VTAPA_FIELD(sudatprk_path)},
    Key{"message-mask", Kind::kMask, 0, 0, false,
        "the message mask of the site's clients, as 32 hexadecimal digits; empty: the "
        "built-in mask",
        VTAPA_FIELD(message_mask)},
    Key{"store", Kind::kText, 0, 0, false,
        "registrations: an SQLite file, or PostgreSQL as postgresql://USER@HOST/DB or "
        "\"host=HOST dbname=DB ...\" (libpq's forms)",
        VTAPA_FIELD(store)},
    Key{"store-connections", Kind::kNumber, 0, 1000, false,
        "connections to a PostgreSQL store this server holds; 0: one per worker and one per "
        "event loop, plus one",
        VTAPA_FIELD(store_connections)},
    Key{"store-wait-ms", Kind::kNumber, 0, kMaxMs, false,
        "at start, how long to wait for a PostgreSQL store that does not answer yet",
        VTAPA_FIELD(store_wait_ms)},
    Key{"authentication-port", Kind::kPort, 1, 65535, false, "authentication port",
        VTAPA_FIELD(authentication_port)},
    Key{"registration-port", Kind::kPort, 1, 65535, false, "registration port",
        VTAPA_FIELD(registration_port)},
    Key{"workers", Kind::kNumber, 0, 1024, false,
        "threads for the RSA and store work of messages; 0: one per core it may use, two "
        "with a PostgreSQL store",
        VTAPA_FIELD(workers)},
    Key{"event-loops", Kind::kNumber, 0, 256, false,
        "threads that own the sockets; 0: one per core it may use, at most 16",
        VTAPA_FIELD(event_loops)},
    Key{"log-file", Kind::kText, 0, 0, true, "log file, reopened on SIGHUP; empty: standard error",
        VTAPA_FIELD(log_file)},
    Key{"log-format", Kind::kLogFormat, 0, 0, true, "text or json", VTAPA_FIELD(log_format)},
    Key{"log-queue", Kind::kNumber, 16, 1000000, false,
        "log lines waiting for a slow sink; more are dropped and counted", VTAPA_FIELD(log_queue)},
    Key{"metrics", Kind::kAddressPort, 0, 0, false,
        "ADDR:PORT serving Prometheus text at /metrics, /healthz and /ready; empty: none",
        VTAPA_FIELD(metrics)},
    Key{"metrics-beyond-loopback", Kind::kYesNo, 0, 0, false,
        "let metrics listen on an address other than 127.0.0.0/8",
        VTAPA_FIELD(metrics_beyond_loopback)},
    Key{"server-name", Kind::kText, 0, 0, false,
        "this server's name in every log line; empty: the host's name", VTAPA_FIELD(server_name)},
    Key{"allow-loose-key", Kind::kYesNo, 0, 0, false,
        "serve with a key file that group or others may read", VTAPA_FIELD(allow_loose_key)},
    Key{"first-frame-ms", Kind::kNumber, 1, kMaxMs, true,
        "the whole first frame must arrive this soon after the accept",
        VTAPA_FIELD(limits.first_frame_ms)},
    Key{"exchange-ms", Kind::kNumber, 1, kMaxMs, true,
        "the whole exchange must end this soon after the accept", VTAPA_FIELD(limits.exchange_ms)},
    Key{"frame-wait-ms", Kind::kNumber, 1, kMaxMs, true,
        "each later frame must arrive this soon after the server's reply",
        VTAPA_FIELD(limits.frame_wait_ms)},
    Key{"linger-ms", Kind::kNumber, 0, kMaxMs, true,
        "after the last reply, the wait for the peer's close", VTAPA_FIELD(limits.linger_ms)},
    Key{"drain-ms", Kind::kNumber, 0, kMaxMs, true,
        "on SIGTERM, the time open exchanges get before they are cut",
        VTAPA_FIELD(limits.drain_ms)},
    Key{"max-connections", Kind::kNumber, 1, 10000000, true, "connections open at once, in all",
        VTAPA_FIELD(limits.max_connections)},
    Key{"max-connections-per-source", Kind::kNumber, 1, 10000000, true,
        "connections open at once from one address",
        VTAPA_FIELD(limits.max_connections_per_source)},
    Key{"connection-rate", Kind::kNumber, 1, kNoUpperBound, true,
        "new connections a second, in all (token bucket)", VTAPA_FIELD(limits.connection_rate)},
    Key{"connection-burst", Kind::kNumber, 1, kNoUpperBound, true,
        "new connections at once above that rate, in all", VTAPA_FIELD(limits.connection_burst)},
    Key{"connection-rate-per-source", Kind::kNumber, 1, kNoUpperBound, true,
        "new connections a second from one address",
        VTAPA_FIELD(limits.connection_rate_per_source)},
    Key{"connection-burst-per-source", Kind::kNumber, 1, kNoUpperBound, true,
        "new connections at once above that rate from one address",
        VTAPA_FIELD(limits.connection_burst_per_source)},
    Key{"registration-rate", Kind::kNumber, 1, kNoUpperBound, true,
        "registration connections a second, in all", VTAPA_FIELD(limits.registration_rate)},
    Key{"registration-burst", Kind::kNumber, 1, kNoUpperBound, true,
        "registration connections at once above that rate, in all",
        VTAPA_FIELD(limits.registration_burst)},
    Key{"registration-rate-per-source", Kind::kNumber, 1, kNoUpperBound, true,
        "registration connections a second from one address",
        VTAPA_FIELD(limits.registration_rate_per_source)},
    Key{"registration-burst-per-source", Kind::kNumber, 1, kNoUpperBound, true,
        "registration connections at once above that rate from one address",
        VTAPA_FIELD(limits.registration_burst_per_source)},
    Key{"max-sources", Kind::kNumber, 1, 10000000, true,
        "source addresses whose counts are kept at once; new ones beyond are refused",
        VTAPA_FIELD(limits.max_sources)},
    Key{"max-queued-messages", Kind::kNumber, 1, 10000000, true,
        "messages waiting for a worker, in all; more are refused",
        VTAPA_FIELD(limits.max_queued_messages)},
};

#undef VTAPA_FIELD

// The name must match exactly, case included. The pointer stays valid, as kKeys lives as long as
// the program.
const Key* find_key(std::string_view name) {
    for (const Key& k : kKeys)
        if (k.name == name) return &k;
    return nullptr;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // Dropping '\r' as well lets a file with Windows line ends read the same.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Decimal digits only, nothing before or after them, at most max.
std::optional<std::uint32_t> whole_number(std::string_view s, std::uint32_t max) {
    const std::optional<std::uint64_t> n = read_number(s, Digits::kDecimal, max);
    if (!n) return std::nullopt;
    // Nothing is lost here: max is itself a 32-bit number.
    return std::uint32_t(*n);
}

bool dotted_address(std::string_view s) {
    return read_ipv4_address(s).has_value();
}

// "ADDR:PORT" read; false when it is not a dotted IPv4 address and a port.
bool split_address_port(std::string_view text, AddressPort& out) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::optional<std::uint32_t> n = whole_number(text.substr(colon + 1), 65535);
    if (!dotted_address(text.substr(0, colon)) || !n) return false;
    out.address = std::string(text.substr(0, colon));
    out.port = std::uint16_t(*n);
    return true;
}

using Mask = std::array<std::uint8_t, 16>;

std::optional<std::uint8_t> hex_digit(char c) {
    if (c >= '0' && c <= '9') return std::uint8_t(c - '0');
    if (c >= 'a' && c <= 'f') return std::uint8_t(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return std::uint8_t(c - 'A' + 10);
    return std::nullopt;
}

// Exactly 32 hexadecimal digits.
std::optional<Mask> read_mask(std::string_view text) {
    Mask mask{};
    if (text.size() != 2 * mask.size()) return std::nullopt;
    for (std::size_t i = 0; i < mask.size(); ++i) {
        const auto high = hex_digit(text[2 * i]), low = hex_digit(text[2 * i + 1]);
        if (!high || !low) return std::nullopt;
        mask[i] = std::uint8_t(*high << 4 | *low);
    }
    return mask;
}

std::string mask_text(const std::optional<Mask>& mask) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    if (mask)
        for (const std::uint8_t b : *mask) {
            out += kDigits[b >> 4];
            out += kDigits[b & 15];
        }
    return out;
}

// Stores value into the key's field; empty on success, else why not.
std::string set_value(const Key& key, std::string_view value, SiteConfig& config) {
    void* field = key.field(config);
    switch (key.kind) {
        case Kind::kText:
            *static_cast<std::string*>(field) = std::string(value);
            return {};
        case Kind::kAddress:
            if (!dotted_address(value)) return "not a dotted IPv4 address";
            *static_cast<std::string*>(field) = std::string(value);
            return {};
        case Kind::kAddressPort: {
            AddressPort read;
            if (!value.empty() && !split_address_port(value, read))
                return "not ADDR:PORT with a dotted IPv4 address";
            *static_cast<AddressPort*>(field) = read;
            return {};
        }
        case Kind::kNumber:
        case Kind::kPort: {
            const std::optional<std::uint32_t> read = whole_number(value, key.max);
            if (!read || *read < key.min)
                return "not a whole number from " + std::to_string(key.min) + " to " +
                       std::to_string(key.max);
            const std::uint32_t n = *read;
            if (key.kind == Kind::kPort)
                *static_cast<std::uint16_t*>(field) = std::uint16_t(n);
            else
                *static_cast<std::uint32_t*>(field) = n;
            return {};
        }
        case Kind::kYesNo:
            if (value == "yes" || value == "true")
                *static_cast<bool*>(field) = true;
            else if (value == "no" || value == "false")
                *static_cast<bool*>(field) = false;
            else
                return "not yes or no";
            return {};
        case Kind::kMask: {
            auto& mask = *static_cast<std::optional<Mask>*>(field);
            if (value.empty()) {
                mask.reset();
                return {};
            }
            mask = read_mask(value);
            return mask ? std::string() : "not 32 hexadecimal digits";
        }
        case Kind::kLogFormat:
            if (value == "text")
                *static_cast<LogFormat*>(field) = LogFormat::kText;
            else if (value == "json")
                *static_cast<LogFormat*>(field) = LogFormat::kJson;
            else
                return "not text or json";
            return {};
    }
    return "unknown kind";
}

std::string value_text(const Key& key, const SiteConfig& config) {
    void* field = key.field(const_cast<SiteConfig&>(config));
    switch (key.kind) {
        case Kind::kText:
        case Kind::kAddress:
            return *static_cast<std::string*>(field);
        case Kind::kAddressPort:
            return static_cast<AddressPort*>(field)->text();
        case Kind::kNumber:
            return std::to_string(*static_cast<std::uint32_t*>(field));
        case Kind::kPort:
            return std::to_string(*static_cast<std::uint16_t*>(field));
        case Kind::kYesNo:
            return *static_cast<bool*>(field) ? "yes" : "no";
        case Kind::kLogFormat:
            return *static_cast<LogFormat*>(field) == LogFormat::kJson ? "json" : "text";
        case Kind::kMask:
            return mask_text(*static_cast<std::optional<Mask>*>(field));
    }
    return {};
}

}  // namespace

std::string AddressPort::text() const {
    return empty() ? std::string() : address + ":" + std::to_string(port);
}

bool apply_config_text(std::string_view text, std::string_view where, SiteConfig& config,
                       std::string& error) {
    std::set<std::string_view> seen;
    std::size_t number = 0;
    Cursor lines(as_bytes(text));
    while (std::optional<std::string_view> read = lines.line()) {
        ++number;
        const std::string_view line = trim(*read);
        if (line.empty() || line.front() == '#') continue;
        const std::string at = std::string(where) + ":" + std::to_string(number) + ": ";
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            error = at + "not \"key = value\"";
            return false;
        }
        const std::string_view name = trim(line.substr(0, eq));
        const std::string_view value = trim(line.substr(eq + 1));
        const Key* key = find_key(name);
        if (!key) {
            error = at + "unknown key \"" + std::string(name) + "\"";
            return false;
        }
        if (!seen.insert(key->name).second) {
            error = at + "\"" + std::string(name) + "\" is set twice";
            return false;
        }
        if (std::string why = set_value(*key, value, config); !why.empty()) {
            error = at + std::string(name) + ": " + why;
            return false;
        }
    }
    return true;
}

bool apply_config_file(const std::string& path, SiteConfig& config, std::string& error) {
    // Asks for one byte beyond the limit, so that a file of exactly 1,048,576 bytes can be told
    // from a larger one.
    auto data = read_regular_file(path, kMaxConfigFile + 1, Links::kFollowed);
    if (!data) {
        error = "cannot read the config file " + path;
        return false;
    }
    if (data->size() > kMaxConfigFile) {
        error = path + " is larger than a config file can be";
        return false;
    }
    return apply_config_text(as_text(*data), path, config, error);
}

// Takes the options named in kKeys and passes everything else on in rest, in its order, so an
// unknown option is no error here. An option given twice is allowed, and the last one wins.
bool apply_config_options(const std::vector<std::string>& args, SiteConfig& config,
                          std::vector<std::string>& rest, std::string& error) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // More than two characters are needed, so a bare "--" goes to rest.
        const Key* key =
            a.size() > 2 && a.compare(0, 2, "--") == 0 ? find_key(a.substr(2)) : nullptr;
        if (!key) {
            rest.push_back(a);
            continue;
        }
        // A yes/no option stands alone and means yes; the argument after it is not consumed. Only
        // the file can say "no".
        std::string value = "yes";
        if (key->kind != Kind::kYesNo) {
            if (i + 1 >= args.size()) {
                error = "missing value after " + a;
                return false;
            }
            // Takes the next argument whatever it looks like, even one starting with "--", and
            // moves i past it.
            value = args[++i];
        }
        if (std::string why = set_value(*key, value, config); !why.empty()) {
            error = a + ": " + why;
            return false;
        }
    }
    return true;
}

// Gives the names, separated by commas, of the keys that differ but are read only at start; empty
// when a reload can apply every change.
std::string restart_only_changes(const SiteConfig& a, const SiteConfig& b) {
    std::string out;
    for (const Key& k : kKeys) {
        if (k.reloadable || value_text(k, a) == value_text(k, b)) continue;
        if (!out.empty()) out += ", ";
        out += k.name;
    }
    return out;
}

bool check_config(const SiteConfig& c, std::string& error) {
    if (c.key_path.empty() || c.address.empty() || c.sudatprk_path.empty() || c.store.empty()) {
        error = "needs key, address, sudatprk and store (options or config file)";
        return false;
    }
    if (c.authentication_port == c.registration_port) {
        error = "the authentication and registration ports must differ";
        return false;
    }
    if (c.limits.max_connections_per_source > c.limits.max_connections) {
        error = "max-connections-per-source is above max-connections";
        return false;
    }
    if (!c.previous_key_path.empty() && c.previous_key_path == c.key_path) {
        error = "previous-key names the same file as key";
        return false;
    }
    if (!c.metrics.empty() && !c.metrics.address.starts_with("127.") &&
        !c.metrics_beyond_loopback) {
        error = "metrics " + c.metrics.text() +
                " is beyond loopback: set metrics-beyond-loopback to serve the metrics there";
        return false;
    }
    return true;
}

std::string default_config_text() {
    const SiteConfig defaults;
    std::string out =
        "# Every key of `vtapa site serve`, with its default. A key may be given once; the\n"
        "# option --KEY VALUE of the same name wins over the file. SIGHUP rereads the file.\n";
    for (const Key& k : kKeys) {
        // Each key is written commented out, as "#KEY = VALUE", so the file changes nothing until
        // a line is uncommented. An empty default ends at the '=' with no space after it.
        const std::string value = value_text(k, defaults);
        out += "\n# " + std::string(k.help);
        if (!k.reloadable) out += " (restart to change)";
        out += "\n#" + std::string(k.name) + " =" + (value.empty() ? "" : " " + value) + "\n";
    }
    return out;
}

}  // namespace vtapa
