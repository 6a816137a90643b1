// SPDX-License-Identifier: Apache-2.0
#include "p2g/served_check_file.h"

#include <cctype>
#include <memory>
#include <string>

#include "base/file_layer.h"
#include "base/wiped.h"
#include "p2g/check_names.h"
#include "p2g/check_table.h"
#include "p2g/fetch.h"
#include "p2g/remembered_sites.h"
#include "platform/win32.h"
#include "settings/built_in_values.h"
#include "settings/data_folder.h"

namespace vtapa {
namespace {

// The check's 4 MiB work area (the encrypted table, later the fetched page) and the 2 MiB
// plain table, from the page allocator.
inline constexpr std::size_t kWorkAreaSize = 4u << 20;

std::span<std::uint8_t> bytes_of(WipedBytes& area, std::size_t size) {
    return area.span().first(size);
}

CheckDate check_date(const win32::SYSTEMTIME& t) {
    return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute};
}

// At least 8 bytes, the first 8 hexadecimal digits, and the whole body the expected text.
bool body_matches(std::span<const std::uint8_t> body, const std::string& expected) {
    if (body.size() < 8) return false;
    for (std::size_t i = 0; i < 8; ++i)
        if (!std::isxdigit(body[i])) return false;
    return std::string_view(reinterpret_cast<const char*>(body.data()), body.size()) == expected;
}

}  // namespace

int serves_check_file(std::string_view site_id, std::uint32_t key) {
    // The encrypted table and the fetched page are no secret; the plain table is wiped.
    WipedBytes work(kWorkAreaSize);
    WipedBytes scratch(kCheckTablePlainLimit);
    if (!work || !scratch) return 0;
    auto path = data_file(kCheckTableFile);
    if (!path) return 0;
    auto read = read_regular_file_into(*path, bytes_of(work, kCheckTableReadLimit));
    if (!read) return 0;
    // The decryption writes no more plain bytes than it is given, whether it succeeds or not.
    scratch.used(*read);
    auto plain_length = decrypt_check_table(
        bytes_of(work, *read), bytes_of(scratch, kCheckTablePlainLimit), setting_data_file_key());
    if (!plain_length) return 0;
    CheckTable table(bytes_of(scratch, *plain_length));

    for (std::uint32_t i = 0; i < table.reach(); ++i) {
        auto entry = table.entry(i);
        if (!entry || entry->site_id != site_id) continue;
        if (is_remembered_site(key)) return 1;
        if (entry->base_url.size() >= kBaseUrlLimit ||
            entry->name_prefix.size() >= kNamePrefixLimit)
            continue;
        std::string base(entry->base_url);
        if (base.empty() || base.back() != '/') base += '/';
        win32::SYSTEMTIME date;
        if (!date_fetch((base + "index.html").c_str(), date)) continue;

        // From here this entry decides.
        CheckDate when = check_date(date);
        CheckFile file = (entry->scheme_flags & kSchemeHalfDay)
                             ? half_day_file(entry->name_prefix, when)
                             : quarter_hour_file(entry->name_prefix, when);
        // One byte past the expected text tells a longer body from it; reading no further
        // keeps a site that trickles or floods its body from holding the check.
        auto page = bytes_of(work, file.body.size() + 1);
        std::size_t n = content_fetch((base + file.page_name).c_str(), page);
        if (!body_matches(page.first(n), file.body)) return 0;
        if (entry->remember_flags & kRememberPass) remember_site(key);
        return 1;
    }
    return 0;
}

}  // namespace vtapa
