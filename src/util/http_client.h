// A small HTTP client over libcurl, for requests to servers on this machine.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmarin {

struct HttpResponse {
  long status = 0;    // 0 when no HTTP answer arrived (see error)
  std::string body;   // raw bytes of the answer
  std::string error;  // transport failure text; empty when an answer arrived
};

// Extra request header lines, each "Name: value".
using HttpHeaders = std::vector<std::string>;

// GET `url` with a total time limit. Proxies are never used for loopback
// addresses. Never throws: a failure gives status 0 and an error text, which
// never quotes the request's headers.
// Safe to call from any thread.
HttpResponse http_get(const std::string& url, std::chrono::milliseconds timeout, const HttpHeaders& headers = {});

// POST `body` to `url` with "Content-Type: application/json" and a total time
// limit. An answer body larger than `max_body` bytes is not kept: the request
// fails with "the answer is larger than {max_body} bytes". Never throws, as
// http_get.
HttpResponse http_post_json(const std::string& url, const std::string& body, std::chrono::milliseconds timeout,
                            const HttpHeaders& headers = {},
                            std::size_t max_body = std::numeric_limits<std::size_t>::max());

// POSTs as http_post_json, and hands each piece of a successful (2xx) answer
// to `on_data` as it arrives instead of keeping it; `on_data` returns false to
// end the transfer (the result then has status 0 and the error "stopped"). An
// answer with another status is kept, up to `max_error_body` bytes, in
// `body`. Never throws (whatever `on_data` throws ends the transfer and is
// reported as its error).
HttpResponse http_post_json_stream(const std::string& url, const std::string& body,
                                   std::chrono::milliseconds timeout, const HttpHeaders& headers,
                                   const std::function<bool(std::string_view)>& on_data,
                                   std::size_t max_error_body);

// Initialises libcurl once for the whole program; called by the functions here.
void ensure_curl_initialized();

}  // namespace kelmarin
