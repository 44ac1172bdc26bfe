// The post details that the next post starts from (privacy, services, description), kept in "autopost.json",
// and the service's default services.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { apiRequest } from '../api/client'
import { Store } from '../native/store'
import { useUserStore } from './user'

const FILE = 'autopost.json'

function isTextList(value: unknown): value is string[] {
  return Array.isArray(value) && value.every((item) => typeof item === 'string')
}

export const useAutopostStore = defineStore('autopost', () => {
  const defaultServices = ref<string[]>(['youtube'])
  const lastPrivacy = ref('private')
  const lastServices = ref<string[]>(['youtube'])
  const lastDescription = ref('')
  const loaded = ref(false)

  let file: Promise<Store> | null = null
  let hydrating: Promise<void> | null = null

  // Opened once; a failed open is tried again at the next use.
  function openFile(): Promise<Store> {
    file ??= Store.load(FILE).catch((error) => {
      file = null
      throw error
    })
    return file
  }

  async function readFile(): Promise<void> {
    try {
      const store = await openFile()
      const privacy = await store.get<unknown>('lastPrivacy')
      if (typeof privacy === 'string' && privacy !== '') lastPrivacy.value = privacy
      const services = await store.get<unknown>('lastServices')
      if (isTextList(services)) lastServices.value = [...services]
      const description = await store.get<unknown>('lastDescription')
      if (typeof description === 'string') lastDescription.value = description
    } catch (error) {
      console.error('[autopostStore] hydrate failed:', error)
    } finally {
      loaded.value = true
    }
  }

  function hydrate(): Promise<void> {
    hydrating ??= readFile()
    return hydrating
  }

  async function fetchServerSettings(): Promise<void> {
    const token = useUserStore().sessionHash
    if (!token) return
    try {
      const response = await apiRequest('GET', 'autopost/settings', undefined, token)
      if (!response.ok) return
      const body = (await response.json()) as { default_services?: unknown } | null
      const services = body?.default_services
      if (!isTextList(services) || services.length === 0) return
      defaultServices.value = [...services]
      if (lastServices.value.length === 0) lastServices.value = [...services]
    } catch (error) {
      console.error('[autopostStore] fetchServerSettings failed:', error)
    }
  }

  async function persistLast(privacy: string, services: string[], description: string): Promise<void> {
    lastPrivacy.value = privacy
    lastServices.value = [...services]
    lastDescription.value = description
    try {
      const store = await openFile()
      await store.set('lastPrivacy', privacy)
      await store.set('lastServices', [...services])
      await store.set('lastDescription', description)
      await store.save()
    } catch (error) {
      console.error('[autopostStore] persistLast failed:', error)
    }
  }

  return { defaultServices, lastPrivacy, lastServices, lastDescription, loaded, hydrate, fetchServerSettings, persistLast }
})
