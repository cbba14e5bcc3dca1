/*
 * Makes one blocking libcurl request and returns status, raw headers, body and transfer result
 * together. A caller fills the options, directly or through the small builder, and one callback
 * appends arriving bytes to the header or body string. Each call creates and frees its own handle,
 * so nothing carries over between requests.
 */
#pragma once

// Test helper: one HTTP request with libcurl, answer kept whole.

#include <curl/curl.h>

#include <string>
#include <utility>
#include <vector>

namespace kuvo::http::testutil {

struct Reply {
  long status = 0;
  std::string head;  // raw header block(s)
  std::string body;
  // Tells about the transfer only: a 404 or 500 answer still leaves CURLE_OK here.
  CURLcode code = CURLE_OK;

  // First value of a header of the final answer (ASCII case-insensitive), or "".
  std::string Header(std::string name) const {
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Lower-casing keeps the length, so a position found in this copy also fits `head`, from which
    // the value is cut with its case intact.
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t pos = lower.rfind("\r\n" + name + ":");
    if (pos == std::string::npos) return "";
    pos += name.size() + 3;
    std::size_t end = head.find("\r\n", pos);
    std::string v = head.substr(pos, end - pos);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }
};

struct FetchOptions {
  std::string method = "GET";
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  bool insecure_tls = false;
  long timeout_ms = 10000;
  // The local address to send from ("127.0.0.2"); "" = any.
  std::string from;
};

inline FetchOptions Opts(std::string method, std::string body = "",
                         std::vector<std::string> headers = {}, bool insecure_tls = false) {
  FetchOptions o;
  o.method = std::move(method);
  o.body = std::move(body);
  o.headers = std::move(headers);
  o.insecure_tls = insecure_tls;
  return o;
}

// libcurl takes any count other than the full one as a write error and aborts the transfer.
inline std::size_t AppendCb(char* p, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

inline Reply Fetch(const std::string& url, const FetchOptions& o = {}) {
  Reply r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, o.timeout_ms);
  const std::string from = "host!" + o.from;
  if (!o.from.empty()) curl_easy_setopt(c, CURLOPT_INTERFACE, from.c_str());
  if (o.method == "HEAD") {
    // Sent as a custom method instead, HEAD would leave libcurl waiting for a body that never
    // comes.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (o.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, o.method.c_str());
  }
  if (!o.body.empty() || o.method == "POST" || o.method == "PUT" || o.method == "PATCH") {
    // libcurl keeps this pointer without copying, so `o.body` must live until the transfer ends.
    // The explicit size lets a body contain NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, o.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(o.body.size()));
  }
  curl_slist* list = nullptr;
  for (const auto& h : o.headers) list = curl_slist_append(list, h.c_str());
  // A name without a value removes libcurl's own Expect header, so a large body isn't held back
  // for a 100 answer.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  if (o.insecure_tls) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendCb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, AppendCb);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.head);
  r.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return r;
}

}  // namespace kuvo::http::testutil
