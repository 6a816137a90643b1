// SPDX-License-Identifier: Apache-2.0
#include "postgres_server.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace vtapa::test {

namespace {

constexpr const char* kUser = "vtapa";

// The newest installed server's programs, "" when there is none.
std::string server_programs() {
    std::string best;
    std::error_code ec;
    // With ec given, a missing folder yields no entries instead of an exception.
    for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::string bin = e.path().string() + "/bin";
        if (std::filesystem::exists(bin + "/initdb", ec) && bin > best) best = bin;
    }
    return best;
}

}  // namespace

PostgresServer::PostgresServer() {
    bin_ = server_programs();
    if (bin_.empty()) {
        why_ = "no PostgreSQL server installed (Debian package postgresql)";
        return;
    }
    // PostgreSQL refuses to run as root.
    if (::geteuid() == 0) {
        // nobody must own the folder, since initdb creates the data directory and its log there as
        // that user.
        const passwd* nobody = ::getpwnam("nobody");
        if (!nobody || ::chown(dir_.path().c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
            why_ = "cannot hand the folder to the user nobody";
            return;
        }
        as_nobody_ = true;
    }
    const std::string& d = dir_.path();
    if (run(bin_ + "/initdb -D " + d + "/data -U " + kUser + " --auth=trust -E UTF8 -N >" + d +
            "/initdb.log 2>&1") != 0) {
        why_ = "initdb failed (see " + d + "/initdb.log)";
        return;
    }
    // A socket in the folder, no TCP; fsync off: the tests kill servers, never the machine.
    if (run(bin_ + "/pg_ctl -D " + d + "/data -l " + d + "/server.log -w -t 60 -o \"-k " + d +
            " -c listen_addresses= -c fsync=off\" start >/dev/null 2>&1") != 0) {
        why_ = "the PostgreSQL server does not start";
        return;
    }
    // pg_ctl ran with -w, so the server already takes connections here; from now on the destructor
    // has to stop it.
    started_ = true;
}

bool PostgresServer::stop(Shutdown how) {
    if (!started_) return false;
    const char* mode = how == Shutdown::kFast ? "fast" : "immediate";
    started_ = run(bin_ + "/pg_ctl -D " + dir_.path() + "/data -m " + mode +
                   " -w stop >/dev/null 2>&1") != 0;
    return !started_;
}

void PostgresServer::run_in_background(const std::string& database_uri,
                                       const std::string& sql) const {
    run(bin_ + "/psql \"" + database_uri + "\" -c \"" + sql + "\" >/dev/null 2>&1 &");
}

bool PostgresServer::start() {
    if (started_ || !why_.empty()) return started_;
    const std::string& d = dir_.path();
    started_ = run(bin_ + "/pg_ctl -D " + d + "/data -l " + d + "/server.log -w -t 60 -o \"-k " +
                   d + " -c listen_addresses= -c fsync=off\" start >/dev/null 2>&1") == 0;
    return started_;
}

PostgresServer::~PostgresServer() {
    if (started_)
        run(bin_ + "/pg_ctl -D " + dir_.path() + "/data -m immediate -w stop >/dev/null 2>&1");
}

int PostgresServer::run(const std::string& command) const {
    if (!as_nobody_) return std::system(command.c_str());
    // The command's own single quotes are closed, escaped and opened again.
    std::string quoted;
    for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return std::system(("runuser -u nobody -- sh -c '" + quoted + "'").c_str());
}

bool PostgresServer::answers(const std::string& database_uri, const std::string& sql,
                             const std::string& expected) const {
    return run(bin_ + "/psql \"" + database_uri + "\" -Atc \"" + sql +
               "\" 2>/dev/null | grep -qx \"" + expected + "\"") == 0;
}

// The host is given as a parameter because a value starting with a slash makes libpq use the
// socket in that folder.
std::string PostgresServer::uri(const std::string& name) const {
    return std::string("postgresql://") + kUser + "@/" + name + "?host=" + dir_.path();
}

std::string PostgresServer::fresh_database() {
    if (!why_.empty()) return {};
    // Names run site1, site2 and so on; a failed attempt uses up its number.
    const std::string name = "site" + std::to_string(++databases_);
    if (run(bin_ + "/createdb -h " + dir_.path() + " -U " + kUser + " " + name +
            " >/dev/null 2>&1") != 0)
        return {};
    return uri(name);
}

}  // namespace vtapa::test
