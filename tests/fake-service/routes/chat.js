// The live chat of a stream: its history, sending, deleting and bans. Every stream belongs to the first
// user's channel; a stream is made on first use, live, with its owner as moderator.
//
// Tests add viewers' messages with service.chat.addViewerMessage(producerId, {userId, name, body}), which
// also pushes them over the media server's socket when one runs, and read service.chat.stream(producerId).
//
// Modes: "chat-send" = "rate-limited" (429, retry_after 12 or {kind, retry_after}), "banned" (403 with a
// ban without end), "timed-out" (403 with a ban ending in 10 minutes), "offline" (409), "rejected" (422
// with a message); "chat-history" = "error" (500); "chat-moderation" = "error" (500 for deletions and bans);
// "chat-my-ban" = a ban record the history reports as the caller's own.

const MAX_BODY_LENGTH = 300

export default function register(service) {
  const streams = new Map()
  const channelBans = new Map()
  let nextMessageId = 1000

  const owner = () => service.users[0]

  function stream(producerId) {
    let entry = streams.get(producerId)
    if (entry === undefined) {
      entry = { producerId, ownerId: owner().id, live: true, canModerate: true, messages: [] }
      streams.set(producerId, entry)
    }
    return entry
  }

  function bansOf(channelUserId) {
    let bans = channelBans.get(channelUserId)
    if (bans === undefined) {
      bans = new Map()
      channelBans.set(channelUserId, bans)
    }
    return bans
  }

  function activeBan(channelUserId, userId) {
    const ban = bansOf(channelUserId).get(userId)
    if (ban === undefined) return null
    if (ban.expires_at !== null && Date.parse(ban.expires_at) <= Date.now()) {
      bansOf(channelUserId).delete(userId)
      return null
    }
    return ban.expires_at === null ? {} : { expires_at: ban.expires_at }
  }

  function addMessage(producerId, { userId, name, body, sentAt }) {
    nextMessageId += 1
    const entry = { id: nextMessageId, user_id: userId, name, body, sent_at: sentAt ?? Date.now() }
    stream(producerId).messages.push(entry)
    return entry
  }

  service.chat = {
    stream,
    bans: (channelUserId = owner().id) => bansOf(channelUserId),
    /** Stores a viewer's message and pushes it to every open media-server connection. */
    addViewerMessage(producerId, { userId = 2, name = 'Viewer', body, sentAt } = {}) {
      const entry = addMessage(producerId, { userId, name, body, sentAt })
      service.mediaServer?.pushChatMessage({
        id: entry.id,
        userId: entry.user_id,
        name: entry.name,
        body: entry.body,
        sentAt: entry.sent_at,
      })
      return entry
    },
  }
  service.state.chat = { streams, channelBans }

  service.route('GET', '/api/streams/:producerId/chat', async (req) => {
    const user = service.userFor(req)
    if (user === null) return { status: 401, json: { message: 'Unauthenticated.' } }
    if (service.mode('chat-history') === 'error') return { status: 500, json: { message: 'Server Error' } }
    const entry = stream(req.params.producerId)
    const myBan = service.mode('chat-my-ban') ?? activeBan(entry.ownerId, user.id)
    return {
      status: 200,
      json: {
        messages: entry.messages,
        can_moderate: entry.canModerate && user.id === entry.ownerId,
        live: entry.live,
        my_ban: myBan,
      },
    }
  })

  service.route('POST', '/api/streams/:producerId/chat', async (req) => {
    const user = service.userFor(req)
    if (user === null) return { status: 401, json: { message: 'Unauthenticated.' } }
    const entry = stream(req.params.producerId)
    const modeValue = service.mode('chat-send')
    const mode = typeof modeValue === 'object' && modeValue !== null ? modeValue : { kind: modeValue }
    switch (mode.kind) {
      case 'rate-limited':
        return {
          status: 429,
          json: { message: 'Too many messages.', retry_after: mode.retry_after === undefined ? 12 : mode.retry_after },
        }
      case 'banned':
        return { status: 403, json: { message: 'You are banned from this chat.', ban: {} } }
      case 'timed-out':
        return {
          status: 403,
          json: { message: 'You are timed out.', ban: { expires_at: new Date(Date.now() + 10 * 60_000).toISOString() } },
        }
      case 'offline':
        return { status: 409, json: { message: 'The stream is offline.' } }
      case 'rejected':
        return { status: 422, json: { message: mode.message ?? 'That message contains blocked words.' } }
      default:
    }
    if (!entry.live) return { status: 409, json: { message: 'The stream is offline.' } }
    const ban = activeBan(entry.ownerId, user.id)
    if (ban !== null) return { status: 403, json: { message: 'You are banned from this chat.', ban } }
    const body = typeof req.json?.body === 'string' ? req.json.body.trim() : ''
    if (body === '') return { status: 422, json: { message: 'The message is empty.' } }
    if ([...body].length > MAX_BODY_LENGTH) {
      return { status: 422, json: { message: `The message may not be longer than ${MAX_BODY_LENGTH} characters.` } }
    }
    return { status: 201, json: addMessage(entry.producerId, { userId: user.id, name: user.name, body }) }
  })

  service.route('DELETE', '/api/chat/messages/:id', async (req) => {
    const user = service.userFor(req)
    if (user === null) return { status: 401, json: { message: 'Unauthenticated.' } }
    if (service.mode('chat-moderation') === 'error') return { status: 500, json: { message: 'Server Error' } }
    const id = Number(req.params.id)
    for (const entry of streams.values()) {
      const index = entry.messages.findIndex((message) => message.id === id)
      if (index < 0) continue
      if (user.id !== entry.ownerId) return { status: 403, json: { message: 'This action is unauthorized.' } }
      entry.messages.splice(index, 1)
      service.mediaServer?.pushChatDeleted([id])
      return { status: 204 }
    }
    return { status: 404, json: { message: 'No such message.' } }
  })

  service.route('POST', '/api/channels/:userId/bans', async (req) => {
    const user = service.userFor(req)
    if (user === null) return { status: 401, json: { message: 'Unauthenticated.' } }
    if (service.mode('chat-moderation') === 'error') return { status: 500, json: { message: 'Server Error' } }
    const channelUserId = Number(req.params.userId)
    if (channelUserId !== user.id) return { status: 403, json: { message: 'This action is unauthorized.' } }
    const target = req.json?.user_id
    const minutes = req.json?.minutes
    if (!Number.isInteger(target) || target <= 0) {
      return { status: 422, json: { message: 'The user id field is required.', errors: { user_id: ['The user id field is required.'] } } }
    }
    if (target === user.id) return { status: 422, json: { message: 'You cannot ban yourself.' } }
    if (minutes !== null && minutes !== undefined && !(Number.isInteger(minutes) && minutes > 0)) {
      return { status: 422, json: { message: 'The minutes must be a positive whole number.' } }
    }
    const expiresAt = minutes === null || minutes === undefined ? null : new Date(Date.now() + minutes * 60_000).toISOString()
    const ban = { user_id: target, expires_at: expiresAt, created_at: new Date().toISOString() }
    bansOf(channelUserId).set(target, ban)
    for (const entry of streams.values()) {
      if (entry.ownerId === channelUserId) entry.messages = entry.messages.filter((message) => message.user_id !== target)
    }
    return { status: 201, json: ban }
  })
}
