// The signed-in user, kept in "auth.json" with the token sealed.
// Interface fixed for every screen; the page-frame work completes the bodies.
import { defineStore } from 'pinia'
import { ref } from 'vue'

export const useUserStore = defineStore('user', () => {
  const name = ref('')
  const userId = ref(0)
  const sessionHash = ref('')
  const isLoggedIn = ref(false)
  const hydrating = ref(true)

  async function login(newName: string, token: string, id: unknown): Promise<void> {
    name.value = newName
    userId.value = typeof id === 'number' && Number.isInteger(id) && id > 0 ? id : 0
    sessionHash.value = token
    isLoggedIn.value = true
  }

  async function logout(): Promise<void> {
    name.value = ''
    sessionHash.value = ''
    userId.value = 0
    isLoggedIn.value = false
  }

  async function hydrate(): Promise<void> {
    hydrating.value = false
  }

  // GET /api/user with the token; an accepted id replaces userId.
  async function refreshUserId(): Promise<void> {}

  return { name, userId, sessionHash, isLoggedIn, hydrating, login, logout, hydrate, refreshUserId }
})
