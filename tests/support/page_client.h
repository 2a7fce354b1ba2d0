#pragma once
// A small libcurl client and a table-row reader for the end-to-end tests of the web pages.

#include <curl/curl.h>

#include <string>
#include <vector>

namespace orv::test {

struct HttpAnswer {
  long status = 0;
  std::string body;
};

inline size_t collect_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One request to 127.0.0.1:port; no body means GET. Status 0 when nothing answered. `from`: the
// loopback source address (127.0.0.0/8) when not empty; `headers`: further "Name: value" lines.
inline HttpAnswer http(int port, const std::string& path, const std::string* post = nullptr,
                       const std::string& userpwd = "", const std::string& from = "",
                       const std::vector<std::string>& headers = {}) {
  HttpAnswer a;
  CURL* c = curl_easy_init();
  if (c == nullptr) return a;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  const std::string source = "host!" + from;
  if (!from.empty()) curl_easy_setopt(c, CURLOPT_INTERFACE, source.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Only a hang runs into these: a loaded machine may take seconds to accept and answer.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  if (!userpwd.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERPWD, userpwd.c_str());
  }
  if (post != nullptr) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(post->size()));
  }
  curl_slist* lines = nullptr;
  for (const std::string& h : headers) lines = curl_slist_append(lines, h.c_str());
  if (lines != nullptr) curl_easy_setopt(c, CURLOPT_HTTPHEADER, lines);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_easy_cleanup(c);
  curl_slist_free_all(lines);
  return a;
}

// The cells of the table row that names `signal`; empty when there is none.
inline std::vector<std::string> row_cells(const std::string& page, const std::string& signal) {
  const size_t at = page.find("<td>" + signal + "</td>");
  if (at == std::string::npos) return {};
  const size_t begin = page.rfind("<tr", at);
  const size_t end = page.find("</tr>", at);
  if (begin == std::string::npos || end == std::string::npos) return {};
  const std::string row = page.substr(begin, end - begin);
  std::vector<std::string> cells;
  for (size_t p = row.find("<td>"); p != std::string::npos; p = row.find("<td>", p)) {
    p += 4;
    const size_t e = row.find("</td>", p);
    if (e == std::string::npos) break;
    cells.push_back(row.substr(p, e - p));
  }
  return cells;
}

}  // namespace orv::test
