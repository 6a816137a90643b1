// SPDX-License-Identifier: Apache-2.0
// A real web server for the tests: nginx (Debian package nginx-light) in the foreground,
// one process, serving a folder of its own (www()) on port 80 of one or more addresses
// inside the test's network namespace, with its logs in that folder.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

// POSIX leaves this declaration to the program; posix_spawn below passes it on, so nginx gets the
// test's environment.
extern char** environ;

namespace vtapa::test {

// A missing binary, a failed spawn or an early exit of nginx does not throw: the object is built
// all the same with ready() false, so a test looks at that first.
class Nginx {
  public:
    explicit Nginx(const std::string& address) : Nginx(std::vector<std::string>{address}) {}
    // An empty list throws from at(0). The first address is the one accepts() probes, though nginx
    // listens on each of them.
    explicit Nginx(const std::vector<std::string>& addresses) : address_(addresses.at(0)) {
        std::filesystem::create_directories(dir_.path() + "/www/serverlist");
        std::ofstream conf(dir_.file("nginx.conf"));
        // With no daemon and no master process the spawned child is the server itself, so pid_ is
        // the right process to wait for and to signal.
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
             << "user root root;\n"
             << "pid " << dir_.file("nginx.pid") << ";\n"
             << "error_log " << dir_.file("error.log") << ";\n"
             << "events { worker_connections 64; }\n"
             << "http {\n"
             << "  access_log " << dir_.file("access.log") << ";\n"
             << "  types { text/html html htm; text/plain txt; }\n"
             << "  server {\n";
        for (const std::string& a : addresses) conf << "    listen " << a << ":80;\n";
        conf << "    root " << dir_.path() << "/www;\n"
             << "    location / { }\n"
             << "  }\n"
             << "}\n";
        // Flushes the text to disk before nginx is started to read it.
        conf.close();
        const std::string binary = find_binary();
        if (binary.empty()) return;
        std::string prefix = dir_.path() + "/";
        std::string conf_path = dir_.file("nginx.conf");
        std::string error_log = dir_.file("error.log");
        // The array points into the strings above, which therefore have to live until the spawn
        // returns. The -e option covers errors nginx meets before it has read the configuration.
        std::vector<char*> argv = {const_cast<char*>(binary.c_str()),
                                   const_cast<char*>("-p"),
                                   prefix.data(),
                                   const_cast<char*>("-c"),
                                   conf_path.data(),
                                   const_cast<char*>("-e"),
                                   error_log.data(),
                                   nullptr};
        if (posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            return;
        }
        // Ready once it takes connections.
        for (int i = 0; i < 200 && !ready_; ++i) {
            // A child that has already exited, for instance because port 80 was taken, is reaped
            // here. Resetting pid_ keeps the destructor from signalling a process number that may
            // since belong to another process.
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            ready_ = accepts();
            // 200 tries with 25 ms between them give about 5 seconds; after that ready_ stays
            // false and the destructor still stops the process.
            if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }

    ~Nginx() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    bool ready() const { return ready_; }
    // The folder it serves.
    std::string www() const { return dir_.path() + "/www"; }
    std::string error_log() const { return slurp(dir_.file("error.log")); }

    // Serves content as /serverlist/<name>.
    void publish(const std::string& name, const std::string& content) const {
        write_text(dir_.path() + "/www/serverlist/" + name, content);
    }
    void withdraw(const std::string& name) const {
        // Withdrawing a name that is not there is no error, as remove then just returns false.
        std::filesystem::remove(dir_.path() + "/www/serverlist/" + name);
    }

    // "GET <path> <status>" for every request so far.
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        std::istringstream log(slurp(dir_.file("access.log")));
        std::string line;
        while (std::getline(log, line)) {
            // The request is the first quoted field and the status the first word after it: a line
            // holding "GET /serverlist/a.txt HTTP/1.1" 200 12 becomes GET /serverlist/a.txt 200. A
            // line without two quotes is skipped.
            auto q = line.find('"');
            auto q2 = line.find('"', q + 1);
            if (q == std::string::npos || q2 == std::string::npos) continue;
            std::istringstream request(line.substr(q + 1, q2 - q - 1));
            std::string method, path;
            request >> method >> path;
            std::istringstream rest(line.substr(q2 + 1));
            std::string status;
            rest >> status;
            out.push_back(method + " " + path + " " + status);
        }
        return out;
    }
    // nginx keeps the file open for appending, so its next entry lands at the start of the emptied
    // file.
    void clear_log() const { std::ofstream(dir_.file("access.log"), std::ios::trunc); }

  private:
    static std::string find_binary() {
        for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"})
            if (::access(p, X_OK) == 0) return p;
        return {};
    }

    // A file that cannot be opened reads as empty text.
    static std::string slurp(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Connects and hangs up without sending a request; the connection succeeds only once something
    // listens on the port.
    bool accepts() const {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(80);
        ::inet_pton(AF_INET, address_.c_str(), &sa.sin_addr);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        return ok;
    }

    std::string address_;
    // Members are destroyed after the destructor's body, so nginx has been reaped before its
    // folder goes.
    TempDir dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace vtapa::test
