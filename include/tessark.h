/* tessark: an HTTP client engine behind a plain C interface.
 *
 * A client is created from a JSON configuration text (keys: docs/configuration.md) and named by a
 * numeric handle (0 is never a handle). A request on a registered handle starts at once and reports
 * later, exactly once, through the callback given with it: event "http_result" with a JSON text, on
 * a worker thread of the library. A request on handle 0, or on a handle that is not registered,
 * reports nothing (only an unsupported method is still reported, at once, on the calling thread),
 * and once tessark_http_client_destroy has been called, results still under way are dropped (see
 * there for the one exception). Every text the library hands out (the two strings of each callback
 * call, the metrics and breaker-state texts) belongs to the receiver, who releases it with
 * tessark_free_event_data.
 *
 * Callbacks of different requests may run at the same time on different threads. A callback may
 * call the library: start new requests (on its own client or another), create a client, cancel,
 * and destroy its own client or connection; none of these waits for the callback to return.
 *
 * "http_result", the one event of a buffered request, carries one of these JSON objects:
 *   {"body_base64":..,"elapsed_ms":..,"headers":{..},"request_id":..,"status":..}
 *       a response: the body in standard base64 (for a MessagePack client, the JSON text of a
 *       MessagePack body), the milliseconds the exchange took, the response headers (lower-case
 *       names; of a repeated header the last value; a value with bytes outside TAB and 0x20-0x7E
 *       is ""), "request_id" only for tessark_http_execute_with_id, and the status. A status of
 *       400 or more comes in the same shape with its body, "headers" {} and "elapsed_ms" 0.
 *   {"error":"..","request_id":..}
 *       no response: the failure's text ("request_id" again only for identified requests). This
 *       is also the answer, at once and without an id, to arguments that cannot be sent.
 *   {"request_id":..,"type":"cancelled"}
 *       an identified request ended by tessark_http_cancel_request or
 *       tessark_http_client_cancel_all. A request without an id that cancel-all ends gets
 *       {"error":"internal error: request cancelled"} (or "... while waiting in queue"). */
#ifndef TESSARK_H
#define TESSARK_H

/* The version of this header, which is the version of the library it came with. The library's
 * file name carries it too (libtessark.so.MAJOR for 1.0 and later, libtessark.so.0.MINOR before). */
#define TESSARK_VERSION_MAJOR 0
#define TESSARK_VERSION_MINOR 1
#define TESSARK_VERSION_PATCH 0
#define TESSARK_VERSION_STRING "0.1.0"

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define TESSARK_EXPORT __declspec(dllexport)
#else
#define TESSARK_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* event_type and data are NUL-terminated; data is a JSON text of data_len bytes. The receiver owns
 * both and releases them with tessark_free_event_data(event_type, data). */
typedef void (*tessark_event_callback)(char* event_type, char* data, size_t data_len, void* user_data);

/* A byte range, passed by value. Absent when ptr is NULL or len is 0. Read only during the call. */
typedef struct tessark_slice {
  const uint8_t* ptr;
  size_t len;
} tessark_slice;

/* One form-data part: a file part when data is not NULL and data_len is not 0, otherwise a text
 * part whose value is value_or_filename. Parts with a NULL or empty name are skipped. */
typedef struct tessark_multipart_part {
  const char* name;
  const char* value_or_filename; /* text value, or file name (default "file") */
  const char* content_type;      /* file parts only (default "application/octet-stream") */
  const uint8_t* data;
  size_t data_len;
} tessark_multipart_part;

/* A record holding a library text in its second word; see tessark_free_result. */
typedef struct tessark_result {
  int64_t code;
  char* data;
} tessark_result;

/* --- clients ------------------------------------------------------------------------------ */

/* A handle (1, 2, 3, ... never reused), or 0 when the text is NULL, not UTF-8, not a valid
 * configuration, or the client cannot be built. */
TESSARK_EXPORT uint64_t tessark_http_client_create(const char* config_json);
/* Cancels every request of the client and retires the handle; its requests and streams report
 * nothing more. One exception: an event whose delivery was already under way when this was called
 * (its callback running, or about to run, on a library thread) can still run after this returns,
 * and nothing signals when the last such call has returned. So whatever the callbacks' user_data
 * points to must stay valid after destroy returns: no moment tells when freeing it becomes safe, so
 * keep it for the life of the process. May be called from inside a callback, also one of this
 * client's own requests. */
TESSARK_EXPORT void tessark_http_client_destroy(uint64_t client);

/* 0 when a registered request was cancelled, -1 otherwise. */
TESSARK_EXPORT int32_t tessark_http_cancel_request(uint64_t client, uint64_t request_id);
TESSARK_EXPORT void tessark_http_client_cancel_all(uint64_t client);
/* "\"Closed\"", "\"Open\"", "\"HalfOpen\"", or {"state":"disabled"}; NULL for client 0. */
TESSARK_EXPORT char* tessark_http_circuit_breaker_state(uint64_t client);
/* enabled 0 switches the adaptive time-out off; otherwise on with multiplier_permille / 1000. */
TESSARK_EXPORT void tessark_http_adaptive_timeout_config(uint64_t client, int32_t enabled, uint32_t min_ms,
                                                         uint32_t max_ms, uint32_t multiplier_permille,
                                                         uint32_t window);
/* 0 done, 1 client 0 or not registered, 2 the network change failed. */
TESSARK_EXPORT int32_t tessark_http_network_changed(uint64_t client);
/* The metrics JSON object; "{}" for a client that is not registered; NULL for client 0. */
TESSARK_EXPORT char* tessark_http_metrics(uint64_t client);

/* --- buffered requests: one "http_result" event each -------------------------------------- */
/* ... except with client 0 or a client that is not registered: these return without any event. */

/* method (default GET, any case), url (default "/", joined to base_url unless it begins with
 * "http"), optional body and content type, headers_json a JSON object of strings (or NULL),
 * timeout_ms 0 for the client's own. Defaults apply only to absent arguments (NULL or length 0).
 * An unsupported method, or an argument that is present but unreadable (not UTF-8; a NUL byte in
 * method, url or content type; headers_json that is no JSON object of strings), is reported at
 * once on this thread as "http_result" {"error": ...} naming it, and nothing is sent. A
 * Content-Length header that differs from the body's length, or any Transfer-Encoding header,
 * fails the request unsent: the library frames the body. */
TESSARK_EXPORT void tessark_http_execute(uint64_t client, tessark_slice method, tessark_slice url,
                                         tessark_slice body, tessark_slice content_type,
                                         const char* headers_json, uint32_t timeout_ms,
                                         tessark_event_callback callback, void* user_data);
/* The same, under a request id usable with tessark_http_cancel_request; 0 when nothing started. */
TESSARK_EXPORT uint64_t tessark_http_execute_with_id(uint64_t client, tessark_slice method, tessark_slice url,
                                                     tessark_slice body, tessark_slice content_type,
                                                     const char* headers_json, uint32_t timeout_ms,
                                                     tessark_event_callback callback, void* user_data);
TESSARK_EXPORT void tessark_http_get(uint64_t client, tessark_slice url, const char* headers_json,
                                     uint32_t timeout_ms, tessark_event_callback callback, void* user_data);
/* An absent body is sent empty; the content type defaults to "application/octet-stream" when
 * neither headers_json nor the client's default_headers name one. */
TESSARK_EXPORT void tessark_http_post(uint64_t client, tessark_slice url, tessark_slice body,
                                      tessark_slice content_type, const char* headers_json, uint32_t timeout_ms,
                                      tessark_event_callback callback, void* user_data);
/* method "PUT" or "PATCH" exactly, anything else POST; url has no default. Unreadable arguments
 * are reported as for tessark_http_execute. */
TESSARK_EXPORT void tessark_http_multipart(uint64_t client, const char* method, tessark_slice url,
                                           const tessark_multipart_part* parts, size_t part_count,
                                           const char* headers_json, uint64_t timeout_ms,
                                           tessark_event_callback callback, void* user_data);

/* --- streamed requests --------------------------------------------------------------------- */

/* Arguments as for tessark_http_execute. Returns the request id (usable with
 * tessark_http_cancel_request at once), or 0 when nothing started: client 0 or not registered, a
 * NULL callback, or an unsupported method or unreadable argument, which is reported at once on
 * this thread as "stream_error" {"error":"Unsupported method: ..."} or {"error":"Invalid ..."}. A started stream delivers, each with its
 * "request_id": "stream_headers" {"headers","status"} for every status, one "stream_chunk"
 * {"data_base64"} per body chunk, then exactly one "stream_done", or a single "stream_error"
 * {"error"} instead of whatever was still to come ("request cancelled" after a cancel). The next
 * chunk is read only after the callback has returned. A callback that blocks holds up its own
 * stream only: the transfers run on threads of their own, so other streams' bytes keep arriving
 * and are held (up to 64 KiB each) for their callbacks. Their events wait only once as many
 * stream callbacks block at once as the machine has processors (the threads that deliver them). */
TESSARK_EXPORT uint64_t tessark_http_execute_stream(uint64_t client, tessark_slice method, tessark_slice url,
                                                    tessark_slice body, tessark_slice content_type,
                                                    const char* headers_json, uint32_t timeout_ms,
                                                    tessark_event_callback callback, void* user_data);

/* --- Server-Sent Events: event "sse_event" {"data": text, "type": kind} ---------------------- */

/* Opens a reconnecting connection from an SSE configuration text (at least "url"). Kind "open"
 * (empty data) is delivered on another thread before this returns; then "data" with each line
 * whole (field name and colon included; id, retry, comment and empty lines are not forwarded),
 * "error" with each failed attempt while reconnection goes on, and last, once, "close". Returns
 * the handle (1, 2, 3, ...), or 0 for a NULL, non-UTF-8 or invalid configuration or a NULL
 * callback, without any event. */
TESSARK_EXPORT uint64_t tessark_sse_connect(const char* config_json, tessark_event_callback callback,
                                            void* user_data);
/* Stops the connection: lines already received are still delivered, then "close". The handle
 * keeps answering until tessark_sse_destroy. Returns at once. */
TESSARK_EXPORT void tessark_sse_close(uint64_t sse);
/* Stops the connection and retires the handle; no event of it is delivered afterwards (except one
 * whose delivery was already under way). */
TESSARK_EXPORT void tessark_sse_destroy(uint64_t sse);
/* 0 connecting, 1 open, 2 closed; -1 for 0 or a handle that is not registered. */
TESSARK_EXPORT int32_t tessark_sse_ready_state(uint64_t sse);
/* The last id received ("" before any), released with tessark_free_event_data; NULL for 0 or a
 * handle that is not registered. */
TESSARK_EXPORT char* tessark_sse_last_event_id(uint64_t sse);
/* Reads one SSE response without reconnecting: method (default GET; any other word, in any case,
 * is POST), url (absolute, no default), optional body (sent with "Content-Type: application/json"
 * unless headers_json names "Content-Type"), headers_json a JSON object of strings or NULL. 30 s
 * cover the whole exchange. Delivers either one "error", or "open", the "data" lines, then
 * "close" or one "error". An unreadable method, url or headers_json is that one "error", delivered
 * at once on this thread. handle must be non-zero (it names nothing else); with 0 or a NULL
 * callback nothing happens. */
TESSARK_EXPORT void tessark_sse_stream(uint64_t handle, tessark_slice method, tessark_slice url, tessark_slice body,
                                       const char* headers_json, tessark_event_callback callback, void* user_data);

/* --- network quality ------------------------------------------------------------------------ */

/* Probes never follow redirects or use a proxy, and give up after 5 s. An absent or non-UTF-8 url
 * means the built-in "https://www.example.com". */
typedef struct tessark_subscription tessark_subscription;

/* One HEAD probe of url + "/" on the process-wide monitor, then exactly one "quality_result" on a
 * library thread: {"level","avg_rtt_ms","jitter_ms","packet_loss_rate","connection_type"} in that
 * order, or after a failed probe the same statistics with "error", keys ascending. Evaluations run
 * one at a time. With a NULL callback nothing happens. */
TESSARK_EXPORT void tessark_evaluate_quality(tessark_slice url, tessark_event_callback callback, void* user_data);
/* {"current_level":..,"rtt_samples":{"avg_rtt_ms","jitter_ms","max_rtt_ms","min_rtt_ms","sample_count"}}
 * of the process-wide monitor, or {"current_level":"busy","rtt_samples":null} while an evaluation
 * holds it. Released with tessark_free_event_data. */
TESSARK_EXPORT char* tessark_quality_history(void);
/* Probes url + "/" every interval_ms (the first at once) on a monitor of its own and delivers
 * "quality_change" {"avg_rtt_ms","jitter_ms","level","previous_level","sample_count","trend"}
 * whenever the level changes; failed probes are passed over. Runs on the library runtime the
 * calling thread is in (inside a callback), else on the quality runtime. interval_ms 0 probes
 * never. NULL for a NULL callback (nothing started). */
TESSARK_EXPORT tessark_subscription* tessark_quality_subscribe(tessark_slice url, uint32_t interval_ms,
                                                               tessark_event_callback callback, void* user_data);
/* Stops the subscription and frees it; NULL or an unknown pointer is ignored. One event already
 * being prepared may still arrive. */
TESSARK_EXPORT void tessark_quality_unsubscribe(tessark_subscription* subscription);

/* --- releasing library texts --------------------------------------------------------------- */

/* Releases each text that is not NULL. */
TESSARK_EXPORT void tessark_free_event_data(char* event_type, char* data);
/* Releases result->data when it is not NULL; the record itself is left alone. */
TESSARK_EXPORT void tessark_free_result(tessark_result* result);

#ifdef __cplusplus
}
#endif

#endif /* TESSARK_H */
