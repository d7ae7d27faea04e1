// The native module: the class JsHttpClient, and the Server-Sent-Events functions sseClient and
// sseStream with their classes JsSseClient and JsSseStream.
//
// Engine failures reach JavaScript as Errors whose code is "GenericFailure" and whose message is
// "TESSARK_ERROR:" followed by the JSON of an ErrorInfo.

export type ErrorCode =
  | 'CONNECTION_TIMEOUT'
  | 'REQUEST_TIMEOUT'
  | 'TLS_ERROR'
  | 'DNS_ERROR'
  | 'CONNECTION_ERROR'
  | 'TRANSPORT_ERROR'
  | 'HTTP_ERROR'
  | 'WS_HANDSHAKE_TIMEOUT'
  | 'WS_DISCONNECTED'
  | 'WS_ALL_ENDPOINTS_FAILED'
  | 'RETRY_EXHAUSTED'
  | 'CIRCUIT_BREAKER_OPEN'
  | 'QUEUE_TIMEOUT'
  | 'ENCODE_ERROR'
  | 'DECODE_ERROR'
  | 'INVALID_CONFIG'
  | 'SSE_TIMEOUT'
  | 'INTERNAL_ERROR';

export type ErrorPhase =
  | 'connect'
  | 'request'
  | 'tls'
  | 'dns'
  | 'response'
  | 'queue'
  | 'encode'
  | 'decode'
  | 'config'
  | 'internal';

export interface ErrorDetails {
  status?: number;
  body?: string;
  timeoutMs?: number;
  host?: string;
  reason?: string;
  attempts?: number;
  lastError?: ErrorInfo;
}

export interface ErrorInfo {
  code: ErrorCode;
  phase: ErrorPhase;
  retryable: boolean;
  message: string;
  details: ErrorDetails;
}

/** Options of the request methods. */
export interface RequestOptions {
  headers?: Record<string, string | undefined>;
  timeoutMs?: number;
  contentType?: string;
}

/** Prefix of the message of an engine failure; the rest of the message is ErrorInfo JSON. */
export type ErrorPrefix = 'TESSARK_ERROR:';

/** The value every request promise resolves with. */
export interface JsResponse {
  /** Always below 400: a status of 400 or more rejects with an HTTP_ERROR record. */
  status: number;
  /** Lower-case names; of a repeated header the last value; a value with bytes outside TAB and 0x20-0x7E is ''. */
  headers: Record<string, string>;
  /** The body bytes (for a MessagePack client, the JSON text of a MessagePack body). */
  body: Buffer;
  /** Elapsed milliseconds, reduced to 32 bits. */
  elapsedMs: number;
}

/** Request counters of one client. The ws*, cbOpenCount and queueTimeouts members always read 0. */
export interface Metrics {
  httpRequests: number;
  /** Successes divided by requests; 0 before the first request. */
  httpSuccessRate: number;
  /** Average latency of successful requests in microseconds. */
  httpAvgLatencyUs: number;
  httpRetries: number;
  wsConnectSuccessRate: number;
  wsDisconnects: number;
  wsMessagesSent: number;
  wsMessagesReceived: number;
  cbOpenCount: number;
  queueTimeouts: number;
}

export type CircuitBreakerState = 'closed' | 'open' | 'half-open';

/** The method argument of executeStream, in any letter case. */
export type StreamMethod = 'GET' | 'POST' | 'PUT' | 'DELETE' | 'PATCH' | (string & {});

/**
 * One message of executeStream, as the JSON text passed to its callback. A stream is Headers, any
 * number of Chunk, then Done; or an Error at any point, after which nothing follows. A status of
 * 400 or more is streamed like any other.
 */
export type StreamMessage =
  /** Lower-case names in ascending order; a value with bytes outside TAB and 0x20-0x7E is ''. */
  | { type: 'Headers'; status: number; headers: Record<string, string> }
  /** The chunk's bytes in standard base64. */
  | { type: 'Chunk'; data: string }
  | { type: 'Done' }
  /** The message text of the failure; "request cancelled" after cancelAll. */
  | { type: 'Error'; message: string };

/** Called on the JavaScript thread with null and the JSON text of one message. */
export type EventCallback = (error: null, json: string) => void;

/** The configuration text of sseClient and sseStream (SseClientConfig), here as an object. */
export interface SseClientConfig {
  url: string;
  method?: 'GET' | 'POST';
  headers?: Record<string, string>;
  /** Sent with "Content-Type: application/json" unless headers has exactly "Content-Type". */
  body?: string | null;
  /** Bounds the whole request, the reading of the stream included (default 30000). */
  timeout_ms?: number;
  /** sseClient only. */
  reconnect?: {
    max_retries?: number;
    initial_delay_ms?: number;
    max_delay_ms?: number;
    backoff_multiplier?: number;
  } | null;
  circuit_breaker?: Record<string, unknown> | null;
}

/**
 * One message of sseClient and sseStream. Line holds a line of the stream exactly as received
 * (field name included); empty lines, comments, id and numeric retry fields are consumed.
 */
export type SseMessage =
  | { type: 'Line'; data: string }
  | { type: 'Error'; message: string }
  | { type: 'End' };

/**
 * A reconnecting Server-Sent-Events connection. It resumes with "Last-Event-ID" and reports each
 * failed attempt as an Error; End comes once, when it is closed, when it gives up reconnecting, or
 * when the object is garbage-collected. The connection keeps the process alive until it ends.
 */
export class JsSseClient {
  private constructor();
  /** Ends the connection; messages already on their way may still precede End. */
  close(): void;
}

/**
 * One Server-Sent-Events response, without reconnection: Lines then End; a single Error with no
 * End after it when the request fails, the status is not 200 or the time-out cuts the stream; any
 * other read failure (a broken connection, a line longer than 1 MiB) gives its Error, then End.
 */
export class JsSseStream {
  private constructor();
  close(): void;
}

/**
 * Throws synchronously, before connecting: code "GenericFailure" with the configuration reader's
 * text (no "TESSARK_ERROR:" prefix) for an unreadable configuration, the Node-API status name with
 * an empty message for a callback that is not a function.
 */
export function sseClient(configJson: string, callback: EventCallback): JsSseClient;
export function sseStream(configJson: string, callback: EventCallback): JsSseStream;

/**
 * An HTTP client built from a JSON configuration text (HttpClientConfig: base_url, timeouts, pool,
 * tls, dns, retry, circuit_breaker, max_concurrency, default_headers, proxy, auth, ...).
 *
 * Argument errors throw synchronously with a Node-API status name as `code` ("StringExpected",
 * "NumberExpected", "InvalidArg", ...). Engine failures carry code "GenericFailure" and the message
 * "TESSARK_ERROR:" followed by ErrorInfo JSON: thrown by the constructor and networkChanged,
 * rejected by the request methods.
 */
export class JsHttpClient {
  /** Throws INVALID_CONFIG (with line and column where known) for a text that is not a configuration. */
  constructor(configJson: string);

  /** A url that does not begin with "http" is appended to the configured base_url. */
  get(url: string, options?: RequestOptions | null): Promise<JsResponse>;
  /** The body must be a Buffer (or another Uint8Array); it is copied before the call returns. */
  post(url: string, body?: Buffer | Uint8Array | null, options?: RequestOptions | null): Promise<JsResponse>;
  put(url: string, body?: Buffer | Uint8Array | null, options?: RequestOptions | null): Promise<JsResponse>;
  patch(url: string, body?: Buffer | Uint8Array | null, options?: RequestOptions | null): Promise<JsResponse>;
  delete(url: string, options?: RequestOptions | null): Promise<JsResponse>;
  /**
   * Runs one request as a stream of StreamMessage texts to `callback`; returns at once. Not
   * subject to the circuit breaker, the concurrency limit, adaptive time-outs or the metrics;
   * cancelAll ends it. Throws "Unknown HTTP method: ..." (GenericFailure) for any other method.
   */
  executeStream(
    method: StreamMethod,
    url: string,
    body: Buffer | Uint8Array | null | undefined,
    options: RequestOptions | null | undefined,
    callback: EventCallback,
  ): void;

  metrics(): Metrics;
  /** Rejects every running or waiting request of this client with an INTERNAL_ERROR "...cancelled..." record, and ends its streams. */
  cancelAll(): void;
  /** Requests started from JavaScript carry no id, so this finds none of them. */
  cancelRequest(id: number): boolean;
  /** Advances the client's request-id counter (starts at 1) and returns the value before. */
  nextRequestId(): number;
  /** Synchronously resets the DNS cache and the circuit breaker and rebuilds the transport. */
  networkChanged(): void;
  /** Per-request time-outs from observed latencies (90th percentile times multiplier, within [minMs, maxMs]). */
  setAdaptiveTimeout(minMs: number, maxMs: number, multiplier: number, window: number): void;
  disableAdaptiveTimeout(): void;
  /** "closed" when the configuration has no circuit_breaker section. */
  circuitBreakerState(): CircuitBreakerState;
}
