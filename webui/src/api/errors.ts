// The error value of a failed request and its text key.
export interface ApiError {
  status: string;
  code?: string;
  message?: string;
  network?: boolean;
}

export class RequestError extends Error implements ApiError {
  readonly status: string;
  readonly code?: string;
  readonly network?: boolean;

  constructor(value: ApiError) {
    super(value.message ?? value.status);
    this.name = "RequestError";
    this.status = value.status;
    if (value.code !== undefined) this.code = value.code;
    if (value.network !== undefined) this.network = value.network;
  }
}

export function isApiError(value: unknown): value is ApiError {
  return typeof value === "object" && value !== null && typeof (value as ApiError).status === "string";
}

// The text key of an error: its code, "please_retry" for a plain "Unauthorized",
// "network_error" for a network failure, else "something_went_wrong".
export function errorKey(error: unknown): string {
  if (!isApiError(error)) return "something_went_wrong";
  if (error.code) return error.code;
  if (error.network) return "network_error";
  if (error.status === "Unauthorized" || error.message === "Unauthorized") return "please_retry";
  return "something_went_wrong";
}

// Keys whose Retry starts over with a fresh session; the others repeat the failed read.
const SESSION_RESET_KEYS = new Set([
  "bootcode_failed",
  "not_authenticated",
  "stream_timeout",
  "timeout",
  "unauthorized",
  "instance_not_found",
  "something_went_wrong",
  "network_error",
  "please_retry",
  "invalid_grant",
  "profiles_binding_stream_error",
  "nodes_binding_stream_error",
]);

export function retryResetsSession(key: string): boolean {
  return SESSION_RESET_KEYS.has(key);
}

// Codes whose request fails the same way when it is repeated: the refusals, the switched-off
// features and the malformed requests.
const FINAL_KEYS = new Set([
  "invalid_argument",
  "invalid_request",
  "invalid_dns_trace",
  "invalid_origin",
  "not_supported",
  "not_applicable",
  "no_subject",
  "profile_name_conflict",
  "network_already_attached",
  "firewall_disabled",
  "nat_disabled",
  "conntrack_disabled",
  "data_error",
  "inventory_disabled",
  "inventory_unsupported",
  "forbidden",
  "unauthenticated",
  "target_not_found",
  "response_too_large",
  "diagnostics_too_large",
  "support_delivery_not_supported",
]);

// Whether the error panel offers Retry: always where Retry starts over, else where repeating
// the request can succeed.
export function retryHelps(key: string): boolean {
  return retryResetsSession(key) || !FINAL_KEYS.has(key);
}

// The text shown for an error: the text table's for its key, else the API's own message, else
// the table's "something_went_wrong".
export function errorText(error: unknown, key: string, lookup: (key: string) => string | undefined): string {
  const known = lookup(key);
  if (known !== undefined) return known;
  const message = isApiError(error) && error.code ? error.message?.trim() : undefined;
  if (message) return message.charAt(0).toUpperCase() + message.slice(1);
  return lookup("something_went_wrong") ?? "Something went wrong";
}

// The browsers' wordings of a refused connection or failed fetch.
const UNREACHABLE = /failed to fetch|fetch failed|connection refused|err_connection_refused|networkerror|load failed/i;

export function isUnreachable(message: string): boolean {
  return UNREACHABLE.test(message);
}

// The error value of a failed answer: the envelope's code and message, else the status text.
export function errorFromAnswer(status: number, statusText: string, body: unknown): RequestError {
  const text = statusText || String(status);
  if (typeof body === "object" && body !== null) {
    const envelope = body as { status?: unknown; code?: unknown; message?: unknown };
    if (envelope.status === "error" && typeof envelope.code === "string") {
      return new RequestError({
        status: String(status),
        code: envelope.code,
        message: typeof envelope.message === "string" ? envelope.message : text,
      });
    }
  }
  return new RequestError({ status: text, message: text });
}
