// What egress does to a connection's socket itself, beside the client
// library: one implementation per system (socket_posix.cc,
// socket_windows.cc).
#ifndef EGRESS_SOURCE_SOCKET_H_
#define EGRESS_SOURCE_SOCKET_H_

#include <mysql.h>

#include <cstddef>

namespace source {

// Starts the system's sockets for the process (Winsock); once, before the
// first connection. Later calls do nothing.
void StartSockets();

// Keep-alive probes: after a minute of silence, then every 10 s; six lost in
// a row close the connection (where the system lets the count be set). A
// server that is gone (a dead host, a flow a firewall dropped) is noticed
// within a few minutes even on a connection without a read time-out.
void KeepAlive(st_mysql* m);

// An idle connection that the server has closed (wait_timeout, restart) has
// data or EOF waiting on its socket; a healthy idle one has nothing to read.
bool LooksAlive(st_mysql* m);

// Whether the client library's last read or write on this thread failed
// because its time-out passed. Asked at once after the failing call, before
// anything else can change the system's last error.
bool LastIoTimedOut();

// Shuts the connection's socket from any thread, so that a read or write in
// progress on the thread using it fails at once. The handle stays open: it
// belongs to that thread, which closes it.
void ShutdownSocket(st_mysql* m);

// The waits the client library leaves to egress (MARIADB_OPT_IO_WAIT) are
// made as the library's own socket code makes them: until |s| can be read
// (|read|) or written, or |timeout_ms| has passed. The result and the
// system's error are the library's on each system: above 0 when ready; on a
// time-out 0 (POSIX) or below 0 (Windows), LastIoTimedOut() true either way;
// below 0 on another failure, with its error set.
int WaitForSocket(my_socket s, bool read, int timeout_ms);

// Whether |s| is connected to its peer. Leaves a failed connect's error on
// the socket for the library to read.
bool SocketConnected(my_socket s);

// Copies up to |size| of the bytes waiting on |s| into |buf| and leaves them
// there for the library to read: the count, 0 when the peer has closed,
// below 0 when nothing could be read.
long PeekSocket(my_socket s, char* buf, size_t size);

}  // namespace source

#endif  // EGRESS_SOURCE_SOCKET_H_
