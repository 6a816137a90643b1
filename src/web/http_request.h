// SPDX-License-Identifier: Apache-2.0
// The request of one connection to the static web server:
//
//   METHOD SP target SP "HTTP/1." digit CRLF
//   ( name ":" value CRLF )*
//   CRLF
//
// Bare LF line ends are taken as CR LF; blank lines before the request line are allowed.
// The target's path is percent-decoded and split at "/"; a ".." segment, a NUL or a broken
// escape makes it a bad request.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vtapa {

struct WebRequest {
    std::string method;
    std::string target;  // as sent
    std::string path;    // relative to the root ("." for the root itself)
};

// The offset just past the blank line that ends the head, once a line came before it;
// npos while the head is not complete.
std::size_t head_end(std::string_view data);

// 0 with request filled, or the status of the answer: 400 for a head that is not a
// request, 405 for a method other than GET and HEAD (method and target are filled then).
int parse_request(std::string_view head, WebRequest& request);

}  // namespace vtapa
