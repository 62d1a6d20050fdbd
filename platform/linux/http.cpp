/*
 * Sends one blocking HTTP request through libcurl and collects the reply in a string. The address
 * is checked first, then a handle is set up, run and freed within the call. Only status 200 counts
 * as success; otherwise error gets a short text, and answer may still hold what was received.
 */
#include "platform/http.h"

#include <curl/curl.h>
#include <mutex>

namespace platform::http {
namespace {

std::once_flag init_once;

// The size is tested before the append, so the answer can end up to one chunk over kAnswerMax. The
// next chunk is then refused, and request recognises that case by the same size test.
std::size_t keep(char* data, std::size_t size, std::size_t count, void* user) {
    auto* answer = static_cast<std::string*>(user);
    const std::size_t n = size * count;
    // Past the cap the transfer is stopped; the request then still counts by its status.
    if (answer->size() > kAnswerMax) return CURL_WRITEFUNC_ERROR;
    answer->append(data, n);
    return n;
}

bool web_address(const std::string& url) {
    return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

}  // namespace

// request calls this itself; curl_global_init runs once however many threads arrive.
void init() {
    std::call_once(init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool request(const std::string& method, const std::string& url, std::string* answer,
             std::string* error, const std::string& body, const std::string& headers) {
    answer->clear();
    CURLU* parsed = curl_url();
    const bool splits = parsed && web_address(url) &&
                        curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    if (parsed) curl_url_cleanup(parsed);
    if (!splits) {
        *error = "not a web address";
        return false;
    }
    init();
    CURL* curl = curl_easy_init();
    if (!curl) {
        *error = "no answer";
        return false;
    }
    curl_slist* lines = nullptr;
    // Splits at CRLF and skips empty lines: "A: 1\r\nB: 2" gives characters 0 to 4, then 6 to 10,
    // ends excluded.
    for (std::size_t at = 0; at < headers.size();) {
        std::size_t end = headers.find("\r\n", at);
        if (end == std::string::npos) end = headers.size();
        if (end > at) lines = curl_slist_append(lines, headers.substr(at, end - at).c_str());
        at = end + 2;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "ZarnVireva");
    // A redirect is not followed: a 302 comes back as an error with its status.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 4000L);
    // A transfer slower than one byte a second for 4 s has stalled.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 4L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 2048L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "GET") curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    if (!body.empty()) {
        // libcurl keeps this pointer without copying, so body must last until the transfer ends.
        // The explicit size lets it contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    }
    if (lines) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, lines);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, answer);
    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(lines);
    const bool capped = result == CURLE_WRITE_ERROR && answer->size() > kAnswerMax;
    if ((result != CURLE_OK && !capped) || status == 0) {
        *error = "no answer";
        return false;
    }
    if (status != 200) {
        *error = "the answer was " + std::to_string(status);
        return false;
    }
    return true;
}

}  // namespace platform::http
