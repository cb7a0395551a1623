// Gathers the TLS records of a request body into few large writes.
//
// OpenSSL hands the layer below it each record of at most 16 KiB as a write
// of its own, so a body sent over HTTPS costs one system call per 16 KiB. A
// gatherer sits between OpenSSL and libcurl's own layer on a connection that
// libcurl made. While armed it holds the records written and passes them on
// together once 512 KiB is held; disarmed, it first passes on what it holds,
// then every write as it comes. It passes on only from inside a write, where
// libcurl's layer may be called, so the body's last records must be written
// disarmed: whoever arms it disarms it for the final write of every body, or
// the peer never sees the end of the request.
#ifndef EGRESS_CLOUD_TLS_GATHER_H_
#define EGRESS_CLOUD_TLS_GATHER_H_

#include <curl/curl.h>

namespace cloud {

class TlsGather;

// The gatherer of the connection |h| is sending on, put in place the first
// time; null when that connection is not TLS through OpenSSL (plain HTTP,
// where libcurl already writes its whole buffer at once). Call only from
// inside |h|'s read callback. The gatherer lives as long as the connection,
// so look it up again in every call rather than keep it: libcurl may replace
// a connection within one transfer.
TlsGather* GatherUnder(CURL* h);

// Whether the records written from now on are held.
void ArmGather(TlsGather* gather, bool armed);

}  // namespace cloud

#endif  // EGRESS_CLOUD_TLS_GATHER_H_
