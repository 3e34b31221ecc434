// What every listener refuses before any route: methods other than GET and
// HEAD, a request without the bearer token when one is set, and without a
// token a Host that is not a loopback name (so that a page of another site
// cannot read the answers through a name it points at 127.0.0.1).
#pragma once

#include <string>

#include "gw/outputs/http/http_reply.h"
#include "gw/outputs/http/http_request.h"

namespace kovrin::gw {

// A JSON error answer: {"error": why}.
HttpReply error_reply(int status, const std::string& why);
// True, with the answer in `reply`, when `req` is refused; `token` "" none.
bool refused_request(const HttpRequest& req, const std::string& token, HttpReply& reply);

}  // namespace kovrin::gw
