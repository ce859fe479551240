// /api/recording/*: recorders on live streams and the restore of damaged
// recordings. Until the recorder routes are built here, every path of the
// group is in the route table (so authorization applies as for the others)
// and answers 501.

#include <event2/http.h>

#include "http/apiRoutes.h"

namespace ApiRoutes {

Result recordingRoute(HttpApi&, evhttp_request* request) {
  const char* uri = evhttp_request_get_uri(request);
  return plain(501, std::string("Not implemented: ") + (uri ? uri : ""));
}

}  // namespace ApiRoutes
