// The text a screen shows for a failure: an error's own message, or the rejection itself, since the shell
// rejects with plain strings.
export function errorMessage(error: unknown): string {
  if (error && typeof error === 'object' && 'message' in error && typeof error.message === 'string') return error.message
  return String(error)
}
