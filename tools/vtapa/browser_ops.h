// SPDX-License-Identifier: Apache-2.0
// The operations of the browser host, each giving the reply object for one request:
//
//   check {url}      the verdict, the page check and the site information
//   listed {url}     whether the directories may list the page's host (the cache alone)
//   register {url}   registration at the site through the export
//   update           the data update through the export; its time and result are kept
//   status           identity present, data-file versions, last update, library version
//
// The request's id is added by the caller.
#pragma once

#include <string>
#include <string_view>

#include "browser_check.h"
#include "report.h"

namespace vtapa::tool {

Json check_reply(const CheckResult& result, const PageUrl& page);
Json listed_reply(const Listing& listed, const PageUrl& page);
Json register_at(const PageUrl& page);
Json update_now();
Json status_now();

// An error reply: {"ok": false, "error": error, "message": message}.
Json error_reply(std::string_view error, std::string_view message);

// The file the last update's time and result are kept in, in the data folder.
inline constexpr const char* kLastUpdateFile = "browser-host.json";

}  // namespace vtapa::tool
