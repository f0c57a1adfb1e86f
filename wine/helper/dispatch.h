// One connection's requests, each served by a worker thread of its own and answered in
// whatever order they finish, so one thread's long write does not hold another's call.
#ifndef TALVO_WINE_DISPATCH_H
#define TALVO_WINE_DISPATCH_H

#include <stddef.h>

#include <functional>
#include <vector>

#include "bridge.h"

// Makes the whole answer (head included) to one request whose size and op are checked.
using handler = std::function<void(const tb_req &q, const unsigned char *body, size_t len,
                                   std::vector<unsigned char> &answer)>;

// Serves requests on fd until the peer goes away or breaks the wire; then returns.
void dispatch(int fd, const handler &handle);

#endif
