/** Error codes of the media-server protocol; 1003 is not assigned. */
export const FbRpcErrorCode = {
  PARSE_ERROR: 1000,
  INVALID_REQUEST: 1001,
  METHOD_NOT_FOUND: 1002,
  INTERNAL_ERROR: 1004,
  REQUEST_TIMEOUT: 1005,
  GUARD_ERROR: 1006,
  APPLICATION_ERROR: 1007,
} as const

export type FbRpcErrorCode = (typeof FbRpcErrorCode)[keyof typeof FbRpcErrorCode]

export const FbRpcErrorMessage = {
  PARSE_ERROR: 'Failed to parse message',
  INVALID_REQUEST: 'Invalid request',
  METHOD_NOT_FOUND: 'Method not found',
  INTERNAL_ERROR: 'Internal error',
  REQUEST_TIMEOUT: 'Request has timed-out',
  GUARD_ERROR: 'Guard error',
  APPLICATION_ERROR: 'Application error',
} as const

/** What every failed request is rejected with. */
export class FbRpcError extends Error {
  /**
   * @param code the error code (the remote side's, for an error frame)
   * @param message the error text
   * @param id the request id it concerns, -1 when none
   * @param errorMessage a further detail, empty when none
   */
  constructor(
    readonly code: number,
    message: string,
    readonly id: number = -1,
    readonly errorMessage: string = '',
  ) {
    super(message)
    this.name = 'FbRpcError'
  }
}

/** The text form of a thrown value: "Kind: message" for an error object, else its string form. */
export function thrownText(value: unknown): string {
  try {
    return String(value)
  } catch {
    return Object.prototype.toString.call(value)
  }
}

/** The message text of a thrown value: an error object's message, else its string form. */
export function thrownMessage(value: unknown): string {
  return value instanceof Error ? value.message : thrownText(value)
}
