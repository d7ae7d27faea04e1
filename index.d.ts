// The native module. Its functions and classes (sseClient, sseStream, JsHttpClient, JsSseClient,
// JsSseStream) are added as they are built; until then the module exports nothing.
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
