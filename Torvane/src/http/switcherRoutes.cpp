// /api/switcher/*: stream switchers and their playlists. Until the switcher
// routes are built here, the answers that need no switcher are given (no
// switcher can exist yet) and the rest of the group answers 501.

#include <event2/http.h>

#include <string>

#include "http/apiRoutes.h"
#include "serverContext.h"

namespace ApiRoutes {

Result switcherRoute(HttpApi&, evhttp_request* request) {
  const char* rawUri = evhttp_request_get_uri(request);
  const std::string uri = rawUri ? rawUri : "";
  const ServerContext& ctx = getServerContext();
  if (uri == "/api/switcher/list") {
    if (ctx.switcherConnections.empty()) return json("[]");
  } else if (uri == "/api/switcher/remove") {
    JsonBody body;
    if (!body.read(request)) return std::nullopt;
    std::string name;
    if (!body.nonEmptyString("switcher_name", name)) return missingAttribute();
    if (!ctx.switcherConnections.count(name)) return plain(404, "Stream switcher not found");
  } else if (!ctx.stream_switching) {
    return plain(400, "Stream switching is not allowed");
  }
  return plain(501, "Not implemented: " + uri);
}

}  // namespace ApiRoutes
