// The native module: the class JsHttpClient. The Server-Sent-Events functions (sseClient,
// sseStream) and JsHttpClient.executeStream are not part of it yet.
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

  metrics(): Metrics;
  /** Rejects every running or waiting request of this client with an INTERNAL_ERROR "...cancelled..." record. */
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
