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

/** Reconnection of sseClient (`reconnect` of SseClientConfig); sseStream never reconnects. */
export interface SseReconnectConfig {
  /** Most reconnections after the first connection (default 10). Alias maxRetries. */
  max_retries?: number;
  maxRetries?: number;
  /** Wait before the first reconnection in ms (default 1000); a "retry:" field replaces it. Alias initialDelayMs. */
  initial_delay_ms?: number;
  initialDelayMs?: number;
  /** Longest wait between reconnections in ms (default 30000). Alias maxDelayMs. */
  max_delay_ms?: number;
  maxDelayMs?: number;
  /** Factor by which the wait grows (default 2.0). Alias backoffMultiplier. */
  backoff_multiplier?: number;
  backoffMultiplier?: number;
}

/**
 * The configuration of sseClient and sseStream (docs/configuration.md), to be passed as JSON text:
 * `sseStream(JSON.stringify({ url } satisfies SseClientConfig), callback)`. A key and its alias
 * together are refused ("duplicate field").
 */
export interface SseClientConfig {
  url: string;
  method?: 'GET' | 'POST';
  headers?: Record<string, string>;
  /** Sent with "Content-Type: application/json" unless headers has exactly "Content-Type". */
  body?: string | null;
  /** sseClient only. */
  reconnect?: SseReconnectConfig | null;
  /** Bounds the whole request, the reading of the stream included (default 30000). Alias timeoutMs. */
  timeout_ms?: number;
  timeoutMs?: number;
  /** Read and checked, then not used. Alias circuitBreaker. */
  circuit_breaker?: CircuitBreakerConfig | null;
  circuitBreaker?: CircuitBreakerConfig | null;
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
 * failed attempt as an Error; End comes once, when it is closed or when it gives up reconnecting.
 * A running connection keeps this object alive until it ends (it gives up, close(), or the
 * environment's teardown), so a program need not hold it to receive every message: one it drops
 * is closed only when the connection is done. The connection keeps the process alive until it ends.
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
 * A running stream keeps this object alive until it ends (the server's end, a failure, close(), or
 * the environment's teardown), so a program need not hold it to receive every line: one it drops
 * is closed only when the connection is done.
 */
export class JsSseStream {
  private constructor();
  close(): void;
}

/**
 * Opens a reconnecting connection from an SseClientConfig as JSON text. Throws synchronously,
 * before connecting: code "GenericFailure" with the configuration reader's text (no
 * "TESSARK_ERROR:" prefix) for an unreadable configuration, the Node-API status name with an
 * empty message for a callback that is not a function. The returned object need not be kept:
 * the running connection keeps it alive until it ends.
 */
export function sseClient(configJson: string, callback: EventCallback): JsSseClient;
/**
 * Reads one response from an SseClientConfig as JSON text; throws as sseClient does. The returned
 * object need not be kept: the running stream keeps it alive until it ends.
 */
export function sseStream(configJson: string, callback: EventCallback): JsSseStream;

/** `pool` of HttpClientConfig: the connection pool. */
export interface PoolConfig {
  /** Idle connections kept for reuse; 0: never reused (default 10). Alias maxIdlePerHost. */
  max_idle_per_host?: number;
  maxIdlePerHost?: number;
  /** Seconds an idle connection is kept (default 30). Alias idleTimeoutSecs. */
  idle_timeout_secs?: number;
  idleTimeoutSecs?: number;
  /** TCP keep-alive probes (default true). Alias keepAlive. */
  keep_alive?: boolean;
  keepAlive?: boolean;
  /** Seconds of idle time before the first probe and between probes (default 20). Alias keepAliveIntervalSecs. */
  keep_alive_interval_secs?: number;
  keepAliveIntervalSecs?: number;
}

export type TlsVersion = 'Tls1_0' | 'Tls1_1' | 'Tls1_2' | 'Tls1_3';

/** `tls` of HttpClientConfig. Only TLS 1.2 and 1.3 are offered. */
export interface TlsConfig {
  /** false accepts any certificate (pins are still checked) (default true). Alias rejectUnauthorized. */
  reject_unauthorized?: boolean;
  rejectUnauthorized?: boolean;
  /** Extra trusted roots, PEM text. Alias caCertPem. */
  ca_cert_pem?: string | null;
  caCertPem?: string | null;
  /** File of extra trusted roots (PEM). Alias caCertPath. */
  ca_cert_path?: string | null;
  caCertPath?: string | null;
  /** The client's certificate chain, PEM text. Alias clientCertPem. */
  client_cert_pem?: string | null;
  clientCertPem?: string | null;
  /** File of the client's certificate (PEM). Alias clientCertPath. */
  client_cert_path?: string | null;
  clientCertPath?: string | null;
  /** The client's private key, PEM text. Alias clientKeyPem. */
  client_key_pem?: string | null;
  clientKeyPem?: string | null;
  /** File of the client's private key (PEM). Alias clientKeyPath. */
  client_key_path?: string | null;
  clientKeyPath?: string | null;
  /** A PKCS#12 client identity as byte values 0 to 255 (not base64). Alias clientIdentityPfx. */
  client_identity_pfx?: number[] | null;
  clientIdentityPfx?: number[] | null;
  /** Password of that archive. Alias clientIdentityPassword. */
  client_identity_password?: string | null;
  clientIdentityPassword?: string | null;
  /** Not supported: any value makes the client fail with INVALID_CONFIG. Alias tlsSniOverride. */
  tls_sni_override?: string | null;
  tlsSniOverride?: string | null;
  /** Lowest version (default TLS 1.2; lower ones are raised to it). Alias minTlsVersion. */
  min_tls_version?: TlsVersion | null;
  minTlsVersion?: TlsVersion | null;
  /** Highest version (default TLS 1.3). Alias maxTlsVersion. */
  max_tls_version?: TlsVersion | null;
  maxTlsVersion?: TlsVersion | null;
  /** Base64 SHA-256 digests of certificates, one of which the server's must match. Alias pinSha256. */
  pin_sha256?: string[] | null;
  pinSha256?: string[] | null;
}

/** `dns` of HttpClientConfig: tessark's caching resolver; `{}` switches it on. */
export interface DnsConfig {
  /** "native": the operating system's resolver, as without the section (default "tessark"). */
  mode?: 'tessark' | 'native';
  /** Most host names cached (default 512). Alias cacheSize. */
  cache_size?: number;
  cacheSize?: number;
  /** Seconds an answer is used without a lookup (default 300). Alias cacheTtlSecs. */
  cache_ttl_secs?: number;
  cacheTtlSecs?: number;
  /** Longest time a "no such name" answer is kept, in seconds (default 60). Alias negativeTtlSecs. */
  negative_ttl_secs?: number;
  negativeTtlSecs?: number;
  /** Seconds after the fresh period in which a stale answer is used while it is refreshed (default 3600). Alias staleTtlSecs. */
  stale_ttl_secs?: number;
  staleTtlSecs?: number;
  /** A cached answer in place of a failed lookup (default true). Alias staleOnError. */
  stale_on_error?: boolean;
  staleOnError?: boolean;
  /** "IPv4:port" or "[IPv6]:port", asked over UDP; empty: those of /etc/resolv.conf. */
  nameservers?: string[];
  /** Fixed answers, host name (ASCII case ignored) to address. Alias hostMapping. */
  host_mapping?: Record<string, string>;
  hostMapping?: Record<string, string>;
  /** With no name servers at all, use built-in defaults instead of refusing the client (default false). Alias fallbackToDefaultNameservers. */
  fallback_to_default_nameservers?: boolean;
  fallbackToDefaultNameservers?: boolean;
}

/** `retry` of HttpClientConfig; `{}` switches retries on. */
export interface RetryConfig {
  /** Retries after the first attempt (default 3). Alias maxAttempts. */
  max_attempts?: number;
  maxAttempts?: number;
  /** How the wait between attempts grows (default "Fixed"). */
  backoff?: 'Fixed' | 'Exponential' | 'DecorrelatedJitter';
  /** Shortest wait in ms (default 100). Alias minBackoffMs. */
  min_backoff_ms?: number;
  minBackoffMs?: number;
  /** Longest wait in ms (default 10000). Alias maxBackoffMs. */
  max_backoff_ms?: number;
  maxBackoffMs?: number;
  /** Read but not used. */
  jitter?: boolean;
}

/** `circuit_breaker` of HttpClientConfig (also read, and not used, in SseClientConfig). */
export interface CircuitBreakerConfig {
  /** Failures while closed at which it opens (default 5). Alias failureThreshold. */
  failure_threshold?: number;
  failureThreshold?: number;
  /** Successes while half-open at which it closes (default 2). Alias successThreshold. */
  success_threshold?: number;
  successThreshold?: number;
  /** Time open before trial requests, in ms (default 30000). Alias resetTimeoutMs. */
  reset_timeout_ms?: number;
  resetTimeoutMs?: number;
  /** Most trial requests while half-open (default 5). Alias halfOpenMaxRequests. */
  half_open_max_requests?: number;
  halfOpenMaxRequests?: number;
}

/** `redirect` of HttpClientConfig; without it redirects are followed up to 10. */
export interface RedirectConfig {
  /** false returns a 3xx like any other response (default true). */
  follow?: boolean;
  /** Most redirects of one request (default 5). Alias maxRedirects. */
  max_redirects?: number;
  maxRedirects?: number;
}

/** `auth` and `proxy.auth`: Basic credentials (user name and password for SOCKS5). */
export interface ProxyAuth {
  username: string;
  password: string;
}

/** `proxy` of HttpClientConfig; without it the proxy variables are honoured. */
export interface ProxyConfig {
  /** "manual": the proxy at url (then required); "direct": none; "system": the proxy variables (default "manual"). */
  mode?: 'manual' | 'direct' | 'system';
  /** http://, https://, socks4://, socks4a://, socks5:// or socks5h://; without a scheme, HTTP. */
  url?: string | null;
  auth?: ProxyAuth | null;
  /** Hosts reached without the proxy: names, suffixes (".example.com"), addresses. Alias noProxy. */
  no_proxy?: string[];
  noProxy?: string[];
}

/**
 * The client configuration (docs/configuration.md has every key, its default and its limits),
 * passed to the constructor as JSON text. The reader ignores a key it does not know, so let
 * TypeScript check the object: `new JsHttpClient(JSON.stringify({ ... } satisfies HttpClientConfig))`.
 * Each key may also be written as its camelCase alias; a key and its alias together are refused
 * ("duplicate field"). `{}` is a valid configuration.
 */
export interface HttpClientConfig {
  /** Prefix of every request URL that does not begin with "http" (default ""). Alias baseUrl. */
  base_url?: string;
  baseUrl?: string;
  /** Time to connect (TCP, proxy, TLS), in ms (default 10000). Alias connectTimeoutMs. */
  connect_timeout_ms?: number;
  connectTimeoutMs?: number;
  /** Time-out of a request that names none, body included, in ms (default 30000). Alias responseTimeoutMs. */
  response_timeout_ms?: number;
  responseTimeoutMs?: number;
  pool?: PoolConfig;
  tls?: TlsConfig;
  /** Absent: names are resolved by the operating system. */
  dns?: DnsConfig | null;
  /** Absent: a request is sent once. */
  retry?: RetryConfig | null;
  /** Absent: no breaker. No camelCase alias here (circuitBreaker is an unknown key). */
  circuit_breaker?: CircuitBreakerConfig | null;
  /** Most requests in flight at once; 0: no limit (default 50). Alias maxConcurrency. */
  max_concurrency?: number;
  maxConcurrency?: number;
  /** Headers of every request; a request's own header of the same name wins. Alias defaultHeaders. */
  default_headers?: Record<string, string>;
  defaultHeaders?: Record<string, string>;
  /** The "Host" header of every request. Alias hostnameOverride. */
  hostname_override?: string | null;
  hostnameOverride?: string | null;
  /** Absent: the proxy variables (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY) are honoured. */
  proxy?: ProxyConfig | null;
  /** Absent: followed, at most 10. */
  redirect?: RedirectConfig | null;
  /** Basic credentials sent with every request. */
  auth?: ProxyAuth | null;
  /** Sent as "authorization: Bearer ..." with every request; wins over auth. Alias bearerToken. */
  bearer_token?: string | null;
  bearerToken?: string | null;
  /** MessagePack mode: JSON bodies sent as MessagePack, MessagePack responses handed back as JSON (default false). */
  msgpack?: boolean;
}

/**
 * An HTTP client built from a JSON configuration text: an HttpClientConfig as JSON (base_url,
 * timeouts, pool, tls, dns, retry, circuit_breaker, max_concurrency, default_headers, proxy, auth, ...).
 *
 * Argument errors throw synchronously with a Node-API status name as `code` ("StringExpected",
 * "NumberExpected", "InvalidArg", ...). Engine failures carry code "GenericFailure" and the message
 * "TESSARK_ERROR:" followed by ErrorInfo JSON: thrown by the constructor and networkChanged,
 * rejected by the request methods.
 */
export class JsHttpClient {
  /**
   * Throws INVALID_CONFIG (with line and column where known) for a text that is not a configuration.
   * `new JsHttpClient(JSON.stringify(config satisfies HttpClientConfig))` lets TypeScript catch a misspelt key.
   */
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
