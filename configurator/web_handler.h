#pragma once
// The desktop build's web request handler: the shared pages and files, no password and no
// upload; configuration documents are not handed out.

#include "platform/http_server.h"

namespace dravelin {

// 200 with the page builder's content, 404 when it is empty (with the builder's type); images
// sent as files; "text/html" as "text/html; charset=windows-1251". Runs on the server's
// connection threads.
void web_request(const orv::HttpRequest& request, orv::HttpResponse& response);

}  // namespace dravelin
