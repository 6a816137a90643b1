// SPDX-License-Identifier: Apache-2.0
// The local site list "vt_local.ktd": one record for every site at which this client
// registered, sealed as a whole to the client's own key pair so that only this
// installation can read it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/rsa_key.h"

namespace vtapa {

// One site record. The four texts are wiped when the record goes.
struct SiteRecord {
    std::string site_id;    // braced GUID text of the site
    std::string url;        // the URL under which the site was registered
    std::string client_id;  // the identifier the site's server gave this client
    std::string secret;     // the text the server must prove it knows

    SiteRecord() = default;
    SiteRecord(std::string_view id, std::string_view u, std::string_view client,
               std::string_view sec)
        : site_id(id), url(u), client_id(client), secret(sec) {}
    SiteRecord(const SiteRecord&) = default;
    SiteRecord(SiteRecord&&) noexcept = default;
    SiteRecord& operator=(const SiteRecord& other);
    SiteRecord& operator=(SiteRecord&& other) noexcept;
    ~SiteRecord() { wipe(); }

  private:
    void wipe() noexcept;
};

// The records in file order.
using SiteList = std::vector<SiteRecord>;

// The site list's file in the data folder.
inline constexpr const char* kSiteListName = "vt_local.ktd";

// Bytes of the file that loading and removing read, and the largest plain text they open.
inline constexpr std::size_t kSiteListReadLimit = 0x80000;
inline constexpr std::size_t kSiteListPlainLimit = 0x80000;
// Adding a record reads, opens and seals up to this many bytes.
inline constexpr std::size_t kSiteListAddLimit = 0x100000;

// Opens the data folder's site list with key (both halves) and appends its records to
// list, which must be empty. 1 when at least one record was loaded, else 0.
int load_site_list(SiteList& list, const RsaKey& key);

// Wipes and drops every record; the list is empty afterwards.
void release_site_list(SiteList& list);

// The record an authentication of url speaks for: the first whose URL's host occurs
// anywhere in url (a record without a host never does); else the first whose site
// identifier is site_id; null when there is none.
const SiteRecord* choose_site_record(const SiteList& list, std::string_view url,
                                     std::string_view site_id);

enum class HeldRecord {
    kHeld,     // the site list holds the record an authentication of the URL would use
    kNone,     // it holds none: this client has not registered at the site
    kUnknown,  // the client key or the site list cannot be read
};

// Whether this client holds a site record for url on the site site_id, as the
// authentication would choose it. Loads the client key itself.
HeldRecord holds_site_record(std::string_view url, std::string_view site_id);

// Removes the record that starts where site_id occurs in the file (it must occur exactly
// once): that line and the next three. Loads the client key itself and rewrites the file.
// 1 when removed, else 0.
int remove_site_record(const char* site_id);

// Cuts trailing "\n" and "\r" off a text of 1 to 1000 characters, never its first
// character; other texts stay as they are. Always 1.
int trim_line_end(std::string& text);

// The records of an opened plain text (up to its first zero byte), appended to list under
// the loading rules. 1 when at least one record was taken, else 0.
int parse_site_list(std::string_view plain, SiteList& list);

// A record to append. Each text counts up to its first zero byte.
struct NewSiteRecord {
    std::string_view site_id, url, client_id, secret;
};

// Where adding a record stopped. The rewrite of the file is atomic, so opening it for
// writing, writing and closing it fail together as kWrite.
enum class AddRecordResult {
    kOk,
    kInvalidRecord,  // a text is empty or holds a line break: it would not read back
    kOpen,           // the site list does not exist or cannot be opened for update
    kFirstArea,      // the work area for the sealed file cannot be reserved
    kSecondArea,     // the work area for the plain text cannot be reserved
    kRead,           // nothing could be read, or the file is longer than can be taken whole
    kOpenEnvelope,   // the file does not open with the client key
    kSeal,           // the new text does not fit, or cannot be sealed
    kWrite,          // the new file could not be written
};

// Appends record to the site list of data_folder (which ends with a separator), sealed
// again with key. The file is locked from the read to the rewrite, so two processes adding
// at once keep both records.
AddRecordResult add_site_record(const std::string& data_folder, const NewSiteRecord& record,
                                const RsaKey& key);

}  // namespace vtapa
