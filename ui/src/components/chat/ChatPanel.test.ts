// @vitest-environment happy-dom
import { mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import type { ChatEntry } from '../../session/types'
import { useUserStore } from '../../stores/user'
import { authorHue } from './chatPanel'

const apiRequest = vi.fn()
vi.mock('../../api/client', () => ({ apiRequest: (...args: unknown[]) => apiRequest(...args) }))

const { useChat } = await import('./useChat')
const { default: ChatPanel } = await import('./ChatPanel.vue')

const reply = (status: number, body: unknown) => ({ status, ok: status < 300, json: async () => body })
const entry = (id: number, userId: number, name: string): ChatEntry => ({ id, user_id: userId, name, body: `m${id}`, sent_at: Date.UTC(2026, 0, 1, 9, 5) })

let wrapper: VueWrapper | null = null

beforeEach(async () => {
  setActivePinia(createPinia())
  Object.assign(useUserStore(), { name: 'Streamer', sessionHash: 'tok', userId: 42, isLoggedIn: true })
  apiRequest.mockReset()
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
})

async function panel(history: Record<string, unknown> | null) {
  const chat = useChat()
  if (history) {
    apiRequest.mockResolvedValueOnce(reply(200, history))
    await chat.open('p1')
  }
  wrapper = mount(ChatPanel, { props: { chat } })
  await nextTick()
  return { chat, w: wrapper }
}

describe('the chat panel', () => {
  it.each([
    ['not loaded', null, 'Loading chat…'],
    ['offline', { messages: [], live: false }, 'Stream is offline'],
    // The ends are taken when the table is made, which a loaded machine may do seconds before the case runs.
    ['timed out 90 s', { messages: [], live: true, my_ban: { expires_at: new Date(Date.now() + 90_000).toISOString() } }, 'Timed out for 2 min'],
    ['timed out 30 s', { messages: [], live: true, my_ban: { expires_at: new Date(Date.now() + 30_000).toISOString() } }, 'Timed out for 1 min'],
    ['banned', { messages: [], live: true, my_ban: {} }, 'You are banned from this chat'],
    ['banned with an end of null', { messages: [], live: true, my_ban: { expires_at: null } }, 'You are banned from this chat'],
    ['open', { messages: [], live: true }, 'Say something to your viewers'],
  ])('placeholder while %s', async (_name, history, placeholder) => {
    const { w } = await panel(history)
    const field = w.find('input[aria-label="Chat message"]')
    expect(field.attributes('placeholder')).toBe(placeholder)
    expect(field.attributes('disabled') !== undefined).toBe(placeholder !== 'Say something to your viewers')
  })

  it('says so when the chat is empty', async () => {
    const { w } = await panel({ messages: [], live: true })
    expect(w.text()).toContain('No messages yet. Chat from your viewers shows up here.')
  })

  it('marks own messages and offers a moderator no time-out or ban on them', async () => {
    const { w } = await panel({ messages: [entry(1, 42, 'Streamer'), entry(2, 3, 'Viewer')], can_moderate: true, live: true })
    const [own, other] = w.findAll('[data-test="chat-message"]')
    expect(own.find('.chat-you').exists()).toBe(true)
    expect(own.findAll('button').map((b) => b.attributes('aria-label'))).toEqual(['Delete message from Streamer'])
    expect(other.find('.chat-you').exists()).toBe(false)
    expect(other.findAll('button').map((b) => [b.attributes('aria-label'), b.attributes('title')])).toEqual([
      ['Delete message from Viewer', 'Delete message'],
      ['Time out Viewer', 'Time out 10 min'],
      ['Ban Viewer', 'Ban from chat'],
    ])
  })

  it('shows no moderation without the right', async () => {
    const { w } = await panel({ messages: [entry(2, 3, 'Viewer')], live: true })
    expect(w.find('[data-test="chat-message"] button').exists()).toBe(false)
  })

  it('colours authors by (id x 137) mod 360', () => {
    expect([authorHue(1), authorHue(3), authorHue(0)]).toEqual([137, 51, 0])
  })

  it('counts the characters left past 250 and enables Send only for text', async () => {
    const { w } = await panel({ messages: [], live: true })
    const send = w.find('.chat-send')
    expect(send.attributes('disabled')).toBeDefined()
    await w.find('input').setValue('   ')
    expect(send.attributes('disabled')).toBeDefined()
    await w.find('input').setValue('x'.repeat(250))
    expect(w.find('[data-test="chat-left"]').exists()).toBe(false)
    await w.find('input').setValue('x'.repeat(262))
    expect(w.find('[data-test="chat-left"]').text()).toBe('38')
    expect(send.attributes('disabled')).toBeUndefined()
    expect(w.find('input').attributes('maxlength')).toBe('300')
  })

  it('empties the field after an accepted send', async () => {
    const { w } = await panel({ messages: [], live: true })
    apiRequest.mockResolvedValueOnce(reply(201, entry(9, 42, 'Streamer')))
    await w.find('input').setValue('hello')
    await w.find('form').trigger('submit')
    await vi.waitFor(() => expect((w.find('input').element as HTMLInputElement).value).toBe(''))
    expect(w.findAll('[data-test="chat-message"]')).toHaveLength(1)
  })

  it('shows the pill for a message while scrolled up, and a dot on the collapsed rail', async () => {
    const { chat, w } = await panel({ messages: [entry(1, 3, 'V')], live: true })
    const list = w.find('[data-test="chat-list"]').element as HTMLElement
    Object.defineProperty(list, 'scrollHeight', { configurable: true, value: 1000 })
    Object.defineProperty(list, 'clientHeight', { configurable: true, value: 200 })
    list.scrollTop = 100
    await w.find('[data-test="chat-list"]').trigger('scroll')
    chat.onPush({ message: entry(2, 3, 'V') })
    await nextTick()
    await nextTick()
    expect(w.find('.chat-pill').exists()).toBe(true)
    expect(list.scrollTop).toBe(100)

    await w.find('[aria-label="Hide chat"]').trigger('click')
    chat.onPush({ message: entry(3, 3, 'V') })
    await nextTick()
    expect(w.find('[data-test="chat-waiting"]').exists()).toBe(true)
    await w.find('[aria-label="Show chat"]').trigger('click')
    await nextTick()
    expect(w.find('[data-test="chat-waiting"]').exists()).toBe(false)
    expect(w.find('.chat-pill').exists()).toBe(false)
  })
})
