// The live chat of one stream: the history over the service's REST calls, the pushes of the signalling
// socket merged in, sending, and moderation.
import { computed, getCurrentScope, onScopeDispose, ref, shallowReactive } from 'vue'
import { apiRequest, type ApiResponse } from '../../api/client'
import type { ChatEntry } from '../../session/types'
import { useUserStore } from '../../stores/user'

export const CHAT_MESSAGE_LIMIT = 200
export const CHAT_TEXT_LIMIT = 300
export const TIME_OUT_MINUTES = 10
export const NOTICE_MS = 4000
export const BAN_REFRESH_MS = 15000

export interface ChatBan {
  expires_at?: string
}

export type ChatPush = { message: ChatEntry } | { deleted: number[] }

async function readJson(response: ApiResponse): Promise<Record<string, unknown> | null> {
  try {
    const body: unknown = await response.json()
    return typeof body === 'object' && body !== null ? (body as Record<string, unknown>) : null
  } catch {
    return null
  }
}

// The service writes a missing value as null: a null ban is no ban, and a null end is a ban without end.
function asBan(value: unknown): ChatBan | null {
  if (typeof value !== 'object' || value === null) return null
  const { expires_at: expiresAt, ...rest } = value as { expires_at?: unknown }
  return expiresAt === null || expiresAt === undefined ? rest : ({ ...rest, expires_at: expiresAt } as ChatBan)
}

export function useChat() {
  const user = useUserStore()

  const entries = shallowReactive(new Map<number, ChatEntry>())
  const ready = ref(false)
  const offline = ref(false)
  const canModerate = ref(false)
  const myBan = ref<ChatBan | null>(null)
  const banMinutesLeft = ref(0)
  const sending = ref(false)
  const notice = ref('')
  const appended = ref(0)
  const ownAppended = ref(0)

  let producerId = ''
  const openStream = ref(false)
  let queue: ChatPush[] = []
  let generation = 0
  let noticeTimer: ReturnType<typeof setTimeout> | null = null
  let banTimer: ReturnType<typeof setInterval> | null = null

  const messages = computed(() => [...entries.values()])
  const canSend = computed(() => ready.value && !offline.value && !myBan.value && openStream.value)

  function setNotice(text: string): void {
    if (noticeTimer) clearTimeout(noticeTimer)
    notice.value = text
    noticeTimer = setTimeout(() => {
      noticeTimer = null
      notice.value = ''
    }, NOTICE_MS)
  }

  function clearNotice(): void {
    if (noticeTimer) clearTimeout(noticeTimer)
    noticeTimer = null
    notice.value = ''
  }

  function stopBanTimer(): void {
    if (banTimer) clearInterval(banTimer)
    banTimer = null
  }

  function refreshBan(): void {
    const expiresAt = myBan.value?.expires_at
    if (expiresAt === undefined) return
    const end = Date.parse(expiresAt)
    if (Number.isNaN(end)) {
      banMinutesLeft.value = 0
      return
    }
    const left = end - Date.now()
    if (left <= 0) setBan(null)
    else banMinutesLeft.value = Math.ceil(left / 60000)
  }

  function setBan(ban: ChatBan | null): void {
    myBan.value = ban
    stopBanTimer()
    banMinutesLeft.value = 0
    if (!ban || ban.expires_at === undefined) return
    refreshBan()
    if (myBan.value) banTimer = setInterval(refreshBan, BAN_REFRESH_MS)
  }

  function addEntry(entry: ChatEntry): void {
    const isNew = !entries.has(entry.id)
    entries.set(entry.id, entry)
    while (entries.size > CHAT_MESSAGE_LIMIT) entries.delete(entries.keys().next().value as number)
    if (isNew) appended.value++
  }

  function applyPush(push: ChatPush): void {
    if ('message' in push) addEntry(push.message)
    else for (const id of push.deleted) entries.delete(id)
  }

  async function open(newProducerId: string): Promise<void> {
    const noted = ++generation
    producerId = newProducerId
    openStream.value = true
    entries.clear()
    ready.value = false
    offline.value = false
    canModerate.value = false
    setBan(null)

    let reply: Record<string, unknown> | null = null
    try {
      const response = await apiRequest('GET', `streams/${encodeURIComponent(newProducerId)}/chat`, undefined, user.sessionHash)
      if (response.ok) reply = await readJson(response)
      else console.error('[Chat] history failed:', response.status)
    } catch (error) {
      console.error('[Chat] history failed:', error)
    }
    if (noted !== generation) return

    const history = Array.isArray(reply?.messages) ? (reply.messages as ChatEntry[]) : []
    for (const entry of history.slice(-CHAT_MESSAGE_LIMIT)) entries.set(entry.id, entry)
    canModerate.value = reply?.can_moderate === true
    if (reply?.live === false) offline.value = true
    setBan(asBan(reply?.my_ban))
    const waiting = queue
    queue = []
    for (const push of waiting) applyPush(push)
    ready.value = true
    appended.value++
  }

  function close(): void {
    generation++
    producerId = ''
    openStream.value = false
    queue = []
    ready.value = false
    setBan(null)
    clearNotice()
  }

  function onPush(push: ChatPush): void {
    if (ready.value) applyPush(push)
    else queue.push(push)
  }

  async function send(text: string): Promise<boolean> {
    const body = text.trim()
    if (!body || !canSend.value || sending.value) return false
    const noted = generation
    sending.value = true
    try {
      const response = await apiRequest('POST', `streams/${encodeURIComponent(producerId)}/chat`, { body }, user.sessionHash)
      const reply = await readJson(response)
      // An answer for a stream that was closed meanwhile belongs to no list that is still shown.
      if (noted !== generation) return false
      if (response.status === 201 && reply) {
        ownAppended.value++
        addEntry(reply as unknown as ChatEntry)
        return true
      }
      if (response.status === 429) {
        const retry = reply?.retry_after
        setNotice(retry === undefined || retry === null ? 'Slow down — try again in a few seconds' : `Slow down — try again in ${retry}s`)
      } else if (response.status === 403 && reply && 'ban' in reply && reply.ban !== null) {
        setBan(asBan(reply.ban) ?? {})
      } else if (response.status === 409) {
        offline.value = true
        setNotice('The stream is offline.')
      } else if (response.status === 422) {
        setNotice(typeof reply?.message === 'string' && reply.message ? reply.message : 'That message can’t be sent.')
      } else {
        setNotice('Message not sent.')
      }
      return false
    } catch (error) {
      console.error('[Chat] send failed:', error)
      setNotice('Message not sent.')
      return false
    } finally {
      sending.value = false
    }
  }

  async function remove(entry: ChatEntry): Promise<void> {
    try {
      const response = await apiRequest('DELETE', `chat/messages/${entry.id}`, undefined, user.sessionHash)
      if (response.ok) {
        entries.delete(entry.id)
        return
      }
      console.error('[Chat] delete failed:', response.status)
    } catch (error) {
      console.error('[Chat] delete failed:', error)
    }
    setNotice('Couldn’t delete that message.')
  }

  async function ban(entry: ChatEntry, minutes?: number | null): Promise<void> {
    const timed = minutes !== undefined && minutes !== null
    const action = timed ? 'time out' : 'ban'
    const ownId = user.userId
    if (!ownId) {
      setNotice(`Couldn’t ${action} ${entry.name}: log in again to enable moderation.`)
      return
    }
    try {
      const response = await apiRequest('POST', `channels/${ownId}/bans`, { user_id: entry.user_id, minutes: timed ? minutes : null }, user.sessionHash)
      if (response.ok) {
        for (const [id, kept] of [...entries]) if (kept.user_id === entry.user_id) entries.delete(id)
        setNotice(timed ? `${entry.name} timed out for ${minutes} min.` : `${entry.name} is banned from chat.`)
        return
      }
      console.error('[Chat] ban failed:', response.status)
    } catch (error) {
      console.error('[Chat] ban failed:', error)
    }
    setNotice(`Couldn’t ${action} ${entry.name}.`)
  }

  function canBan(entry: ChatEntry): boolean {
    return entry.user_id !== user.userId
  }

  if (getCurrentScope()) onScopeDispose(close)

  return {
    messages, ready, offline, canModerate, myBan, banMinutesLeft, sending, notice, canSend, appended, ownAppended,
    open, close, onPush, send, remove, ban, canBan,
  }
}

export type Chat = ReturnType<typeof useChat>
