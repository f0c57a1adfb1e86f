// One Windows process: the calls it makes, served in a child of the listener.
#ifndef TALVO_WINE_SESSION_H
#define TALVO_WINE_SESSION_H

// The child for one connection, proven by the listener's hello (hello.h): the calls.
[[noreturn]] void serve(int fd);

#endif
