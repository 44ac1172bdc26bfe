// The signed-in user, kept in "auth.json" with the token sealed.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { apiRequest } from '../api/client'
import { isSealed, seal, unseal } from '../native/secret'
import { Store } from '../native/store'

const AUTH_FILE = 'auth.json'
const KEY_NAME = 'name'
const KEY_USER_ID = 'userId'
const KEY_TOKEN = 'sessionHash'

// A user id counts only as a whole number above 0, given as a number or as a text of one.
export function acceptedUserId(value: unknown): number {
  const id = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN
  return Number.isSafeInteger(id) && id > 0 ? id : 0
}

// The user id of a service reply: its `id`, or else its `user.id`; 0 when neither is accepted.
export function replyUserId(reply: unknown): number {
  if (!reply || typeof reply !== 'object') return 0
  const { id, user } = reply as { id?: unknown; user?: { id?: unknown } | null }
  return acceptedUserId(id) || acceptedUserId(user && typeof user === 'object' ? user.id : undefined)
}

export const useUserStore = defineStore('user', () => {
  const name = ref('')
  const userId = ref(0)
  const sessionHash = ref('')
  const isLoggedIn = ref(false)
  const hydrating = ref(true)

  // Opened once for the page's life; a failed open is tried again by the next caller.
  let file: Promise<Store> | null = null
  function authFile(): Promise<Store> {
    file ??= Store.load(AUTH_FILE).catch((error: unknown) => {
      file = null
      throw error
    })
    return file
  }

  function signIn(newName: string, token: string): void {
    name.value = newName
    sessionHash.value = token
    isLoggedIn.value = true
  }

  async function login(newName: string, token: string, id: unknown): Promise<void> {
    name.value = newName
    userId.value = acceptedUserId(id)
    sessionHash.value = token
    isLoggedIn.value = true
    const store = await authFile()
    // Sealed first: if that fails, nothing of the new session has reached the file.
    const sealed = await seal(token)
    await store.set(KEY_NAME, newName)
    await store.set(KEY_USER_ID, userId.value)
    await store.set(KEY_TOKEN, sealed)
    await store.save()
  }

  async function logout(): Promise<void> {
    name.value = ''
    sessionHash.value = ''
    userId.value = 0
    isLoggedIn.value = false
    try {
      const store = await authFile()
      await store.delete(KEY_NAME)
      await store.delete(KEY_USER_ID)
      await store.delete(KEY_TOKEN)
      await store.save()
    } catch (error) {
      console.error('[userStore] Failed to clear persisted auth:', error)
    }
  }

  // The stored token, unsealed; a clear token of an earlier version is sealed in the file at once, so it
  // does not stay there in clear until the next sign-in.
  async function storedToken(store: Store): Promise<string> {
    const stored = await store.get<unknown>(KEY_TOKEN)
    if (typeof stored !== 'string' || stored === '') return ''
    const token = await unseal(stored)
    if (token && !(await isSealed(stored))) {
      try {
        await store.set(KEY_TOKEN, await seal(token))
        await store.save()
      } catch (error) {
        console.error('[userStore] Failed to seal the stored token:', error)
      }
    }
    return token
  }

  async function hydrate(): Promise<void> {
    try {
      const store = await authFile()
      const storedName = await store.get<unknown>(KEY_NAME)
      const token = await storedToken(store)
      console.log(`[userStore] hydrate: stored name=${String(storedName ?? '')} hasToken=${token !== ''}`)
      if (typeof storedName !== 'string' || storedName === '' || token === '') return

      userId.value = acceptedUserId(await store.get<unknown>(KEY_USER_ID))
      let response
      try {
        response = await apiRequest('GET', 'user', undefined, token)
      } catch (error) {
        console.warn('[userStore] Network error during session validation, keeping stored session:', error)
        signIn(storedName, token)
        return
      }
      console.log(`[userStore] hydrate: /api/user status=${response.status}`)
      if (response.ok) {
        signIn(storedName, token)
        try {
          const id = replyUserId(await response.json())
          if (id) userId.value = id
        } catch {
          // A reply that cannot be read leaves the stored id.
        }
      } else if (response.status === 426) {
        // The page is already on its way to the update-required screen.
      } else if (response.status === 401 || response.status === 403) {
        console.warn(`[userStore] Token rejected by server (${response.status}), clearing credentials`)
        await logout()
      } else {
        console.warn('[userStore] Unexpected status from /api/user:', response.status, '— keeping stored session')
        signIn(storedName, token)
      }
    } catch (error) {
      // The file cannot be opened or read: the user signs in again.
      console.error('[userStore] hydrate failed:', error)
    } finally {
      hydrating.value = false
    }
  }

  // GET /api/user with the token; an accepted id replaces userId.
  async function refreshUserId(): Promise<void> {
    const token = sessionHash.value
    if (!token) return
    try {
      const response = await apiRequest('GET', 'user', undefined, token)
      if (!response.ok) {
        console.warn('[userStore] Failed to refresh user id: status', response.status)
        return
      }
      const id = replyUserId(await response.json())
      // Only if the same session is still signed in.
      if (id && sessionHash.value === token) userId.value = id
    } catch (error) {
      console.warn('[userStore] Failed to refresh user id:', error)
    }
  }

  return { name, userId, sessionHash, isLoggedIn, hydrating, login, logout, hydrate, refreshUserId }
})
