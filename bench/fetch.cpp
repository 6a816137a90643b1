// SPDX-License-Identifier: Apache-2.0
// The two HTTP users of the library beside a plain libcurl fetch of the same files from the
// same server: nginx on 127.0.0.2:80, started here (the run must be inside a private network
// namespace, tests/netns.sh, where the test host names are added to the namespace's own
// hosts file).
//   PageCheck/vtapa       ktp2g_authenticate of a listed page: both P2G files read and
//                         decrypted, the date request of "index.html", the check file's
//                         request and the comparison (the pass is not remembered)
//   PageCheck/reference   libcurl fetching "index.html" and the same check file, a handle of
//                         its own for each, as the check opens a session for each
//   Update/vtapa/N        ktapa_update with every version newer (records removed before each
//                         run): three version files and four data files, the directory N KiB,
//                         each over a connection of its own, staged, installed, checksummed
//   Update/reference/N    libcurl fetching the same seven files into files, a handle each
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file_layer.h"
#include "bench_user.h"
#include "crypto/message_mask.h"
#include "directory/data_file.h"
#include "p2g/check_names.h"
#include "p2g/check_table.h"
#include "p2g/p2g_check.h"
#include "protocol/shared_keys.h"
#include "settings/data_folder.h"
#include "update/server_list.h"
#include "update/update_run.h"
#include "web/p2g_publish.h"

extern char** environ;

namespace {

using vtapa::bench::BenchUser;
using vtapa::bench::temp_folder;

constexpr const char* kAddress = "127.0.0.2";
constexpr const char* kP2gHost = "p2g.bench.test";
constexpr const char* kUpdateHost = "updates.bench.test";
constexpr const char* kSiteId = "{6E2D4C1B-3A59-4F7E-8D0C-B1A2F3E4D5C6}";
constexpr const char* kPrefix = "benchpfx";

void write_file(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// nginx in the foreground, one process, serving a folder of its own on kAddress:80; the test
// host names are added to the namespace's hosts file. Started once for the whole run.
class WebServer {
  public:
    WebServer() : dir_(temp_folder()) {
        if (!std::getenv("VTAPA_IN_NETNS")) {
            why_ = "needs a private network namespace (run under tests/netns.sh)";
            return;
        }
        std::ofstream(hosts_file(), std::ios::app)
            << kAddress << ' ' << kP2gHost << ' ' << kUpdateHost << '\n';
        std::filesystem::create_directories(root() + "/serverlist");
        std::filesystem::create_directories(dir_ + "/tmp");
        const std::string conf = dir_ + "/nginx.conf";
        std::ofstream(conf) << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                            << "user root root;\n"
                            << "pid " << dir_ << "/nginx.pid;\n"
                            << "error_log " << dir_ << "/error.log;\n"
                            << "events { worker_connections 256; }\n"
                            << "http {\n  access_log off;\n"
                            << "  client_body_temp_path " << dir_ << "/tmp/body;\n"
                            << "  proxy_temp_path " << dir_ << "/tmp/proxy;\n"
                            << "  fastcgi_temp_path " << dir_ << "/tmp/fastcgi;\n"
                            << "  uwsgi_temp_path " << dir_ << "/tmp/uwsgi;\n"
                            << "  scgi_temp_path " << dir_ << "/tmp/scgi;\n"
                            << "  server { listen " << kAddress << ":80; root " << root()
                            << "; location / { } }\n}\n";
        std::string binary;
        for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"})
            if (::access(p, X_OK) == 0) binary = p;
        if (binary.empty()) {
            why_ = "nginx is not installed";
            return;
        }
        std::string prefix = dir_ + "/", error_log = dir_ + "/error.log", conf_path = conf;
        std::vector<char*> argv = {
            binary.data(),    const_cast<char*>("-p"), prefix.data(),    const_cast<char*>("-c"),
            conf_path.data(), const_cast<char*>("-e"), error_log.data(), nullptr};
        if (::posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            why_ = "nginx does not start";
            return;
        }
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) break;
            if (accepts()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        why_ = "nginx does not listen on " + std::string(kAddress) + ":80";
    }
    ~WebServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Empty when serving; else why not.
    const std::string& why_not() const { return why_; }
    std::string root() const { return dir_ + "/www"; }

  private:
    static std::string hosts_file() {
        const char* f = std::getenv("VTAPA_HOSTS_FILE");
        return f && *f ? f : "/etc/hosts";
    }
    static bool accepts() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(80);
        ::inet_pton(AF_INET, kAddress, &sa.sin_addr);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        return ok;
    }
    std::string dir_;
    std::string why_;
    pid_t pid_ = -1;
};

WebServer& web_server() {
    static WebServer server;
    return server;
}

// A plain libcurl GET of url into out (a string or a FILE*); true on status 200.
std::size_t to_string(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}
bool curl_get(const std::string& url, std::string* text, std::FILE* file = nullptr) {
    CURL* curl = curl_easy_init();
    if (!curl) return false;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    if (file) {
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
    } else {
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, to_string);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, text);
    }
    long status = 0;
    bool ok = curl_easy_perform(curl) == CURLE_OK &&
              curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
    curl_easy_cleanup(curl);
    return ok;
}

// The page check

// One listed site whose check entry uses the half-day scheme under
// http://p2g.bench.test/p2g/; every file of the cycle is published.
struct PageSite {
    std::string why_not;
    std::string base = std::string("http://") + kP2gHost + "/p2g/";

    PageSite() {
        WebServer& web = web_server();
        why_not = web.why_not();
        if (!why_not.empty()) return;
        vtapa::P2gPublishOptions options;
        options.prefix = kPrefix;
        options.scheme = vtapa::P2gScheme::half_day;
        options.out_dir = web.root() + "/p2g";
        if (vtapa::p2g_publish(options, why_not) < 0) return;
        why_not.clear();
    }
    void install(const BenchUser& user) const {
        const std::string list = std::string(kSiteId) + " - bench-site 1 127.0.0.0 255.0.0.0 1 " +
                                 "http://" + kP2gHost + "/\n";
        std::vector<std::uint8_t> bytes(list.begin(), list.end());
        vtapa::message_mask(bytes, vtapa::default_message_mask());
        vtapa::write_file_atomic(user.data_file("sudatp2g.ktd"), bytes,
                                 vtapa::FileMode::kOwnerOnly);
        const std::vector<vtapa::CheckEntryText> entries = {
            {kSiteId, kPrefix, std::string("http://") + kP2gHost + "/p2g", 1, 0}};
        auto table = vtapa::encrypt_check_table(*vtapa::build_check_table(entries),
                                                vtapa::default_data_file_key());
        if (table)
            vtapa::write_file_atomic(user.data_file(vtapa::kCheckTableFile), *table,
                                     vtapa::FileMode::kOwnerOnly);
    }
};

const PageSite& page_site() {
    static PageSite site;
    return site;
}

void PageCheck_vtapa(benchmark::State& state) {
    const PageSite& site = page_site();
    if (!site.why_not.empty()) {
        state.SkipWithError(site.why_not.c_str());
        return;
    }
    BenchUser user;
    site.install(user);
    std::vector<char> id(1024), info(4096);
    const std::string url = std::string("http://") + kP2gHost + "/login.html";
    for (auto _ : state) {
        if (vtapa::ktp2g_authenticate(url.c_str(), id.data(), info.data()) != 1) {
            state.SkipWithError("the page did not pass");
            break;
        }
    }
}
BENCHMARK(PageCheck_vtapa)->Name("PageCheck/vtapa")->Unit(benchmark::kMillisecond)->UseRealTime();

void PageCheck_reference(benchmark::State& state) {
    const PageSite& site = page_site();
    if (!site.why_not.empty()) {
        state.SkipWithError(site.why_not.c_str());
        return;
    }
    // The check file due now (nginx's clock is this machine's); every file of the cycle
    // has the same size, so the slot changing during the run does not matter.
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    const vtapa::CheckFile due = vtapa::half_day_file(
        kPrefix,
        vtapa::CheckDate{utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min});
    for (auto _ : state) {
        std::string index, body;
        if (!curl_get(site.base + "index.html", &index) ||
            !curl_get(site.base + due.page_name, &body) || body != due.body) {
            state.SkipWithError("libcurl fetch failed");
            break;
        }
        benchmark::DoNotOptimize(body.data());
    }
}
BENCHMARK(PageCheck_reference)
    ->Name("PageCheck/reference")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The update

// Remote name -> content of the seven files an update with everything newer fetches.
std::map<std::string, std::string> update_files(std::size_t directory_bytes) {
    std::string directory(directory_bytes, '\0');
    std::uint32_t seed = 7;
    for (auto& c : directory) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return {{"sudatlst.ktd", "version_2\r\n"},        {"ktco.ver", "version_2\r\n"},
            {"sudatp2g.ver", "version_2\r\n"},        {"sudatpuk.v02", directory},
            {"ktco.ktd", std::string(1024, 'k')},     {"sudatp2g.ktd", std::string(4096, 'p')},
            {"sudatp2gb.ktd", std::string(4096, 'b')}};
}
// In the order the update fetches them.
const char* const kUpdateOrder[] = {"sudatlst.ktd", "ktco.ver",     "sudatp2g.ver", "sudatpuk.v02",
                                    "ktco.ktd",     "sudatp2g.ktd", "sudatp2gb.ktd"};

std::int64_t publish_update(std::size_t directory_bytes) {
    std::int64_t total = 0;
    for (const auto& [name, content] : update_files(directory_bytes)) {
        write_file(web_server().root() + "/serverlist/" + name, content);
        total += static_cast<std::int64_t>(content.size());
    }
    return total;
}

void Update_vtapa(benchmark::State& state) {
    if (const std::string& why = web_server().why_not(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    const std::int64_t bytes = publish_update(static_cast<std::size_t>(state.range(0)) * 1024);
    BenchUser user;
    // The server list lives in the library's own folder: beside this program.
    const std::string list = vtapa::library_folder() + vtapa::kServerListFile;
    const std::string text = std::string("bench list\n") + kUpdateHost + "\n" + kUpdateHost + "\n";
    if (!vtapa::write_file_atomic(list, vtapa::make_server_list(text),
                                  vtapa::FileMode::kOwnerOnly)) {
        state.SkipWithError("cannot write the server list");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        for (const char* record : {"kt.ini", "ktco.ini", "ktp2g.ini"})
            std::remove(user.data_file(record).c_str());
        state.ResumeTiming();
        if (vtapa::ktapa_update() != 0 || ::access(user.data_file("kt.ini").c_str(), F_OK) != 0) {
            state.SkipWithError("the update did not install");
            break;
        }
    }
    std::remove(list.c_str());
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(Update_vtapa)
    ->Name("Update/vtapa")
    ->Arg(4)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void Update_reference(benchmark::State& state) {
    if (const std::string& why = web_server().why_not(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    const std::int64_t bytes = publish_update(static_cast<std::size_t>(state.range(0)) * 1024);
    const std::string out = temp_folder();
    const std::string base = std::string("http://") + kUpdateHost + "/serverlist/";
    bool fetched = true;
    for (auto _ : state) {
        for (const char* name : kUpdateOrder) {
            std::FILE* f = std::fopen((out + "/" + name).c_str(), "wb");
            fetched = f && curl_get(base + name, nullptr, f);
            if (f) std::fclose(f);
            if (!fetched) break;
        }
        if (!fetched) {
            state.SkipWithError("libcurl fetch failed");
            break;
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(out, ec);
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(Update_reference)
    ->Name("Update/reference")
    ->Arg(4)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
