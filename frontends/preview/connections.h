// The server's connections: the HTTP server with a deadline for every
// request to arrive by, and workers enough that connections which send
// nothing, or a byte now and then, cannot take them all.
#ifndef HUEVANE_PREVIEW_CONNECTIONS_H
#define HUEVANE_PREVIEW_CONNECTIONS_H

#include <httplib.h>

#include "preview/preview.h"

namespace huevane::preview {

// What a 408 answer says.
inline constexpr const char* kTimedOutMessage = "the request did not arrive in whole in time";

class DeadlineServer : public httplib::Server {
 public:
  explicit DeadlineServer(const ConnectionLimits& limits);

  // True, on a worker, while the request it answers ran out of time before
  // it arrived in whole: the error handler then answers 408.
  static bool RequestTimedOut();

 private:
  // The library's own loop over a connection's requests, reading them
  // through a stream that stops at the request's deadline.
  bool process_and_close_socket(socket_t socket) override;

  ConnectionLimits limits_;
};

}  // namespace huevane::preview

#endif  // HUEVANE_PREVIEW_CONNECTIONS_H
