/* tessark: an HTTP client engine behind a plain C interface.
 *
 * A client is created from a JSON configuration text and named by a numeric handle (0 is never a
 * handle). Requests start at once and report later, exactly once, through the callback given with
 * them: event "http_result" with a JSON text, on a worker thread of the library. Every text the
 * library hands out (the two strings of each callback call, the metrics and breaker-state texts)
 * belongs to the receiver, who releases it with tessark_free_event_data.
 *
 * Callbacks of different requests may run at the same time on different threads. */
#ifndef TESSARK_H
#define TESSARK_H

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
/* Cancels every request of the client; no event of this handle is delivered afterwards. */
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

/* method (default GET, any case), url (default "/", joined to base_url unless it begins with
 * "http"), optional body and content type, headers_json a JSON object of strings (or NULL),
 * timeout_ms 0 for the client's own. An unsupported method is reported at once on this thread. */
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
/* An absent body is sent empty; the content type defaults to "application/octet-stream". */
TESSARK_EXPORT void tessark_http_post(uint64_t client, tessark_slice url, tessark_slice body,
                                      tessark_slice content_type, const char* headers_json, uint32_t timeout_ms,
                                      tessark_event_callback callback, void* user_data);
/* method "PUT" or "PATCH" exactly, anything else POST; url has no default. */
TESSARK_EXPORT void tessark_http_multipart(uint64_t client, const char* method, tessark_slice url,
                                           const tessark_multipart_part* parts, size_t part_count,
                                           const char* headers_json, uint64_t timeout_ms,
                                           tessark_event_callback callback, void* user_data);

/* --- releasing library texts --------------------------------------------------------------- */

/* Releases each text that is not NULL. */
TESSARK_EXPORT void tessark_free_event_data(char* event_type, char* data);
/* Releases result->data when it is not NULL; the record itself is left alone. */
TESSARK_EXPORT void tessark_free_result(tessark_result* result);

#ifdef __cplusplus
}
#endif

#endif /* TESSARK_H */
