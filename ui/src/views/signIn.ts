// The sign-in request and what the screen says about its answer.
import { apiRequest } from '../api/client'
import { errorMessage } from '../app/errorMessage'

interface LoginReply {
  errors?: unknown
  message?: unknown
  user?: { id?: unknown; name?: unknown } | null
  access_token?: unknown
}

// The first message of each field, in the reply's order, one a line; null when there is none to show.
export function fieldErrorsText(errors: unknown): string | null {
  if (!errors || typeof errors !== 'object' || Array.isArray(errors)) return null
  const firsts = Object.values(errors)
    .map((messages: unknown) => (Array.isArray(messages) ? messages[0] : messages))
    .filter((message): message is string => typeof message === 'string' && message !== '')
  return firsts.length > 0 ? firsts.join('\n') : null
}

export interface SignInSteps {
  login(name: string, token: string, id: unknown): Promise<void>
  refreshUserId(): Promise<void>
  toStart(): Promise<unknown>
}

// Sends the sign-in and, on success, signs the user in and leaves for the Start view. Answers the error
// text to show ("" for none).
export async function submitSignIn(email: string, password: string, steps: SignInSteps): Promise<string> {
  try {
    const response = await apiRequest('POST', 'login', { email, password })
    // The page is on its way to the update-required screen.
    if (response.status === 426) return ''
    let body: LoginReply | null = null
    try {
      const parsed = await response.json<unknown>()
      if (parsed && typeof parsed === 'object') body = parsed as LoginReply
    } catch {
      // Not JSON: no body.
    }
    const fieldErrors = fieldErrorsText(body?.errors)
    if (fieldErrors !== null) return fieldErrors
    const user = body?.user
    const token = body?.access_token
    if (!response.ok || !user || typeof user !== 'object' || typeof token !== 'string' || token === '') {
      console.warn('[login] unexpected response', response.status, body)
      return typeof body?.message === 'string' && body.message !== '' ? body.message : `Login failed (${response.status})`
    }
    await steps.login(typeof user.name === 'string' ? user.name : '', token, user.id)
    await steps.refreshUserId()
    await steps.toStart()
    return ''
  } catch (error) {
    return errorMessage(error)
  }
}
