// SPDX-License-Identifier: Apache-2.0
#include "browser_ops.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/calendar.h"
#include "base/file_layer.h"
#include "cmd_status.h"
#include "diagnosis.h"
#include "dropped_records.h"
#include "exports/error_codes.h"
#include "report.h"
#include "settings/data_folder.h"
#include "site_exchange_call.h"
#include "update/version_record.h"
#include "vtapa/vtapa.h"

namespace vtapa::tool {
namespace {

// The last update's record is small; anything longer is not ours.
constexpr std::size_t kLastUpdateLimit = 4096;

// Eight upper-case digits with leading zeros: 0x1F becomes "0x0000001F", ten characters that fit
// the buffer with their terminator.
std::string hex_code(unsigned code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", code);
    return text;
}

// An empty id gives null even when info holds text, so a reader of the reply need only test site
// itself.
Json site_of(const std::string& id, const std::string& info) {
    if (id.empty()) return nullptr;
    return {{"id", json_text(id)}, {"info", json_text(info)}};
}

// A zero code becomes null rather than "0x00000000", and the unproven key is present only when it
// is true.
Json reason_json(const Reason& r) {
    Json j = {{"code", r.code ? Json(hex_code(r.code)) : Json(nullptr)},
              {"name", r.name},
              {"text", json_text(r.text)}};
    if (r.unproven) j["unproven"] = true;
    return j;
}

// What every reply about a page says of its address.
void add_page(Json& j, const PageUrl& page) {
    j["host"] = json_text(page.host);
    j["hidden_host"] = page.hidden_host;
}

// The error_code overload turns a failed lookup into false instead of an exception; a missing path
// is false too.
bool regular_file(const std::optional<std::string>& path) {
    std::error_code ec;
    return path && std::filesystem::is_regular_file(*path, ec);
}

// Null stands for every way of having no record: no data folder, no readable file within the
// limit, text that is not JSON, or an object lacking time or result. Other members pass through to
// the status reply unchanged.
Json last_update() {
    const auto path = data_file(kLastUpdateFile);
    if (!path) return nullptr;
    const auto bytes = read_regular_file(*path, kLastUpdateLimit);
    if (!bytes) return nullptr;
    Json j = Json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (!j.is_object() || !j.contains("time") || !j.contains("result")) return nullptr;
    return j;
}

// Does nothing without a data folder, and reports no outcome: the reply of update_now does not
// depend on the record being kept.
void keep_last_update(const Json& record) {
    const auto path = data_file(kLastUpdateFile);
    if (!path) return;
    const std::string text = record.dump() + "\n";
    write_file_atomic(*path,
                      std::span<const std::uint8_t>(
                          reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                      FileMode::kOwnerOnly);
}

bool register_failed(int result) {
    return result != VTAPA_OK;
}

}  // namespace

Json error_reply(std::string_view error, std::string_view message) {
    return {{"ok", false}, {"error", error}, {"message", message}};
}

// The reason key appears for the unverified and declined verdicts alone; a reader must expect it
// to be absent otherwise.
Json check_reply(const CheckResult& r, const PageUrl& page) {
    Json j = {{"ok", true},
              {"op", "check"},
              {"verdict", verdict_name(r.verdict)},
              {"page_check", page_check_name(r.page_check)},
              {"site", site_of(r.site_id, r.site_info)}};
    if (r.verdict == Verdict::kUnverified || r.verdict == Verdict::kDeclined)
        j["reason"] = reason_json(r.reason);
    add_page(j, page);
    return j;
}

// Here ok says that the question was answered, not that the host is listed. The site's names are
// looked up only for a listed page, and site stays null for the rest.
Json listed_reply(const Listing& listed, const PageUrl& page) {
    Json j = {{"ok", true}, {"op", "listed"}, {"listed", listed.any()}, {"site", nullptr}};
    if (listed.any()) {
        const SiteNames site = named_site(page);
        j["site"] = site_of(site.id, site.info);
    }
    add_page(j, page);
    return j;
}

// A refused registration still replies with ok true; registered carries the outcome, and reason is
// added when it is false.
Json register_at(const PageUrl& page) {
    const ExchangeCall call = call_exchange(&KTApaRegister2, page.url, &register_failed);
    Json j = {{"ok", true},
              {"op", "register"},
              {"registered", call.result == VTAPA_OK},
              {"site", site_of(call.site_identifier, call.site_information)}};
    // Only a successful registration clears the site's dropped record; after a failure it stays as
    // it was.
    if (call.result != VTAPA_OK)
        j["reason"] = reason_json(reason_of(call));
    else
        clear_dropped_record(call.site_identifier);
    add_page(j, page);
    return j;
}

Json update_now() {
    // One update at a time: each rewrites the same files.
    static std::mutex running;
    // Held until the return, so the record kept is that of the update just run. A second caller
    // waits its turn and then runs an update of its own.
    std::lock_guard<std::mutex> lock(running);
    // The last-error value outlives calls, so without this reset a failure that sets no code could
    // be reported with one left by earlier work on this thread.
    SetLastError(0);
    const bool updated = KTApaUpdate() == VTAPA_OK;
    Json record = {{"time", rfc3339_utc(unix_milliseconds_now(), Rfc3339::kSeconds)},
                   {"result", updated ? "updated" : "failed"}};
    if (!updated) {
        const unsigned code = GetLastError();
        const ErrorCode* known = find_error_code(code);
        // A failure without a code gives null here, and a code missing from the table gets the
        // general text below.
        record["code"] = code ? Json(hex_code(code)) : Json(nullptr);
        record["text"] =
            known ? known->meaning
                  : "the update failed: no update server list, or no server gave its files";
    }
    // Kept after a failure too, so last_update in status_now tells of the latest attempt, not the
    // latest success.
    keep_last_update(record);
    return {{"ok", true}, {"op", "update"}, {"updated", updated}, {"last_update", record}};
}

Json status_now() {
    Json versions = Json::object();
    for (int kind = 0; kind < kVersionKinds; ++kind) {
        const auto v = read_version_record(kind);
        // A missing record and a version of zero both come out as null, so each kind has its key
        // in data_files either way.
        versions[version_record_name(kind)] = v && *v ? Json(hex_code(*v)) : Json(nullptr);
    }
    const KTApaVersionInfo info = KTApaVersion();
    // The identity counts as present only when both files exist; their contents are not read. The
    // library's name and version are measured with strnlen, so a field filled to its last byte
    // without a terminator is not read past its end.
    return {{"ok", true},
            {"op", "status"},
            {"identity",
             regular_file(data_file("edatprk.ktd")) && regular_file(data_file("edatpuk.ktd"))},
            {"data_files", versions},
            {"last_update", last_update()},
            {"verified_updates", verified_updates_json(unix_seconds_now())},
            {"library",
             {{"name", std::string(info.name, strnlen(info.name, sizeof info.name))},
              {"version", std::string(info.version, strnlen(info.version, sizeof info.version))}}}};
}

}  // namespace vtapa::tool
