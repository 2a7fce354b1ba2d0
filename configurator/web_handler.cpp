/*
 * Serves the desktop build's web requests. The decoded document name is checked against the
 * configuration documents first, and only then handed to Web_Dispatch, whose content decides the
 * status.
 */
#include "configurator/web_handler.h"

#include <string>

#include "service/Web_Server.h"

namespace dravelin {

void web_request(const orv::HttpRequest& request, orv::HttpResponse& response) {
  const std::string document = orv::url_decode(request.document, false);
  response.status_page_when_empty = false;
  // The configuration files hold passwords: never on this server.
  if (orv::is_config_document(document)) {
    response.status = 404;
    return;
  }
  std::string content, type, cache;
  Web_Dispatch(content, request.command, document, request.query, type, cache);
  response.status = content.empty() ? 404 : 200;
  response.content_type = type == "text/html" ? "text/html; charset=windows-1251" : type;
  if (!cache.empty()) response.cache_control = cache;
  if (content.empty()) return;
  // For these image types the content is a file path to send, not the body itself.
  if (type == "image/jpeg" || type == "image/gif" || type == "image/png") {
    response.file_path = content;
  } else {
    response.text = content;
  }
}

}  // namespace dravelin
