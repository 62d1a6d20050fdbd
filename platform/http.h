#pragma once
// The program's one HTTP client: one request at a time, on the caller's thread, blocking for a
// few seconds at most. Only http and https; no redirects are followed; a proxy is taken from
// the environment as the system's tools take it.

#include <string>

namespace platform::http {

/// Readies the library; call once before any thread could make a request (the program's
/// start). Later calls do nothing.
void init();

/// The largest answer kept: reading stops once the answer holds more than this (the piece
/// that crossed it is kept).
constexpr std::size_t kAnswerMax = 65536;

/// One request. `answer` gets the body (also that of an error status); `headers` are extra
/// header lines, each ended by CR LF. True exactly when the server answered with status 200;
/// else `error` says "not a web address", "no answer" or "the answer was " + the status.
bool request(const std::string& method, const std::string& url, std::string* answer,
             std::string* error, const std::string& body = std::string(),
             const std::string& headers = std::string());

}  // namespace platform::http
