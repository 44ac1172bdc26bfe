// The tables against flatc, the FlatBuffers compiler, as an independent peer: bytes our code writes are
// read by flatc with the schema, and bytes flatc makes from JSON are read by our code.
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import * as generated from './generated'
import {
  ChatDeletedRequestT,
  ChatMessageRequestT,
  CreateProducerPlainTransportResponseT,
  Method,
  ProduceRequestT,
  ProducerClosedRequestT,
  ViewerCountRequestT,
} from './generated'
import { Tables, methodMap, type Packable } from './tables'
import { fieldPresent, packed } from './test-support'

type TableName = keyof typeof Tables

const schemaDir = fileURLToPath(new URL('./schema', import.meta.url))
let work = ''
let allSchemas = ''
let fileCount = 0

beforeAll(() => {
  work = mkdtempSync(join(tmpdir(), 'kelvane-rpc-tables-'))
  allSchemas = join(work, 'all.fbs')
  const schemas = readdirSync(schemaDir)
    .filter((name) => name.endsWith('.fbs'))
    .map((name) => readFileSync(join(schemaDir, name), 'utf8'))
  writeFileSync(allSchemas, schemas.join('\n'))
})

afterAll(() => {
  rmSync(work, { recursive: true, force: true })
})

function flatc(args: string[]): void {
  execFileSync('flatc', ['--no-warnings', ...args], { timeout: 20000, stdio: ['ignore', 'ignore', 'pipe'] })
}

/** flatc's JSON of a body, numbers kept as their text. */
function flatcReads(table: TableName, body: Uint8Array): unknown {
  const name = `${table}-${(fileCount += 1)}`
  writeFileSync(join(work, `${name}.bin`), body)
  flatc(['--json', '--strict-json', '--raw-binary', '--root-type', table, '-o', work, allSchemas, '--', join(work, `${name}.bin`)])
  return parseKeepingNumbers(readFileSync(join(work, `${name}.json`), 'utf8'))
}

/** The body flatc makes of a JSON text. */
function flatcWrites(table: TableName, json: string): Uint8Array {
  const name = `${table}-${(fileCount += 1)}`
  writeFileSync(join(work, `${name}.json`), json)
  flatc(['--binary', '--root-type', table, '-o', work, allSchemas, join(work, `${name}.json`)])
  return new Uint8Array(readFileSync(join(work, `${name}.bin`)))
}

/** JSON.parse with every number turned into its text, so 64-bit values survive. */
function parseKeepingNumbers(text: string): unknown {
  let quoted = ''
  for (let index = 0; index < text.length; index += 1) {
    const char = text[index]
    if (char === '"') {
      const end = stringEnd(text, index)
      quoted += text.slice(index, end)
      index = end - 1
    } else if (/[-\d]/.test(char)) {
      let end = index
      while (end < text.length && /[-+\d.eE]/.test(text[end])) end += 1
      quoted += `"${text.slice(index, end)}"`
      index = end - 1
    } else {
      quoted += char
    }
  }
  return JSON.parse(quoted)
}

function stringEnd(text: string, start: number): number {
  let index = start + 1
  while (text[index] !== '"') index += text[index] === '\\' ? 2 : 1
  return index + 1
}

/** A value record as flatc shows it: absent strings and default scalars left out, numbers as text. */
function asFlatcShowsIt(value: object): Record<string, unknown> {
  const shown: Record<string, unknown> = {}
  for (const [key, field] of Object.entries(value)) {
    if (field === null || field === 0 || field === 0n) continue
    shown[key] = Array.isArray(field) ? field.map(String) : typeof field === 'string' ? field : String(field)
  }
  return shown
}

// One JSON text per case, read both ways: what flatc must print for our bytes, and what flatc writes
// for our code to read. Boundary values check each field's type.
const cases: Array<{ table: TableName; value: Packable; json: string }> = [
  { table: 'CreateProducerTransportRequest', value: new generated.CreateProducerTransportRequestT(), json: '{}' },
  {
    table: 'CreateProducerTransportResponse',
    value: new generated.CreateProducerTransportResponseT('t', '{"ufrag":"u"}', '[]', '{"role":"auto"}'),
    json: '{"id": "t", "iceParameters": "{\\"ufrag\\":\\"u\\"}", "iceCandidates": "[]", "dtlsParameters": "{\\"role\\":\\"auto\\"}"}',
  },
  {
    table: 'ConnectProducerTransportRequest',
    value: new generated.ConnectProducerTransportRequestT('{"fingerprints":[]}'),
    json: '{"dtlsParameters": "{\\"fingerprints\\":[]}"}',
  },
  { table: 'ConnectProducerTransportResponse', value: new generated.ConnectProducerTransportResponseT(), json: '{}' },
  {
    table: 'ProduceRequest',
    value: new ProduceRequestT('video', '{"codecs":[{"payloadType":100}],"encodings":[{"ssrc":2222}]}', 'private'),
    json: '{"kind": "video", "rtpParameters": "{\\"codecs\\":[{\\"payloadType\\":100}],\\"encodings\\":[{\\"ssrc\\":2222}]}", "access": "private"}',
  },
  { table: 'ProduceRequest', value: new ProduceRequestT('', null, 'public'), json: '{"kind": "", "access": "public"}' },
  {
    table: 'ProduceResponse',
    value: new generated.ProduceResponseT('5c1f-video', 'sess-9'),
    json: '{"id": "5c1f-video", "userSession": "sess-9"}',
  },
  {
    table: 'CreateConsumerTransportRequest',
    value: new generated.CreateConsumerTransportRequestT('p1'),
    json: '{"producerId": "p1"}',
  },
  {
    table: 'CreateConsumerTransportResponse',
    value: new generated.CreateConsumerTransportResponseT('c', 'i', 'j', 'd'),
    json: '{"id": "c", "iceParameters": "i", "iceCandidates": "j", "dtlsParameters": "d"}',
  },
  {
    table: 'ConnectConsumerTransportRequest',
    value: new generated.ConnectConsumerTransportRequestT('d'),
    json: '{"dtlsParameters": "d"}',
  },
  { table: 'ConnectConsumerTransportResponse', value: new generated.ConnectConsumerTransportResponseT(), json: '{}' },
  {
    table: 'ConsumeRequest',
    value: new generated.ConsumeRequestT('p1', '{"codecs":[]}'),
    json: '{"producerId": "p1", "rtpCapabilities": "{\\"codecs\\":[]}"}',
  },
  {
    table: 'ConsumeResponse',
    value: new generated.ConsumeResponseT('c1', 'p1', 'audio', '{}'),
    json: '{"id": "c1", "producerId": "p1", "kind": "audio", "rtpParameters": "{}"}',
  },
  { table: 'ResumeRequest', value: new generated.ResumeRequestT(), json: '{}' },
  { table: 'ResumeResponse', value: new generated.ResumeResponseT(), json: '{}' },
  { table: 'ProducerClosedRequest', value: new ProducerClosedRequestT(), json: '{}' },
  { table: 'ViewerCountRequest', value: new ViewerCountRequestT(2147483647), json: '{"count": 2147483647}' },
  { table: 'ViewerCountRequest', value: new ViewerCountRequestT(-1), json: '{"count": -1}' },
  { table: 'StreamEndedRequest', value: new generated.StreamEndedRequestT(), json: '{}' },
  {
    table: 'CreateProducerPlainTransportRequest',
    value: new generated.CreateProducerPlainTransportRequestT('audio'),
    json: '{"kind": "audio"}',
  },
  {
    table: 'CreateProducerPlainTransportResponse',
    value: new CreateProducerPlainTransportResponseT('pt-1', '127.0.0.1', 65535, 40001),
    json: '{"id": "pt-1", "ip": "127.0.0.1", "port": 65535, "rtcpPort": 40001}',
  },
  {
    table: 'ChatMessageRequest',
    value: new ChatMessageRequestT(18446744073709551615n, 4294967295, 'Zoë 🎮', 'say "hi"\nnow', 1700000000123n),
    json: '{"id": 18446744073709551615, "userId": 4294967295, "name": "Zoë 🎮", "body": "say \\"hi\\"\\nnow", "sentAt": 1700000000123}',
  },
  {
    table: 'ChatDeletedRequest',
    value: new ChatDeletedRequestT([1n, 9007199254740993n, 18446744073709551615n]),
    json: '{"ids": [1, 9007199254740993, 18446744073709551615]}',
  },
  { table: 'ChatDeletedRequest', value: new ChatDeletedRequestT([]), json: '{"ids": []}' },
  {
    table: 'StartStreamRequest',
    value: new generated.StartStreamRequestT('cmd-1', 'private', 'Assistant Ann'),
    json: '{"requestId": "cmd-1", "access": "private", "requestedBy": "Assistant Ann"}',
  },
  {
    table: 'StopStreamRequest',
    value: new generated.StopStreamRequestT('cmd-2', 'Assistant Ann'),
    json: '{"requestId": "cmd-2", "requestedBy": "Assistant Ann"}',
  },
]

describe('tables, with flatc as the other end', () => {
  it('cover every table of the method map', () => {
    const mapped = new Set(Object.values(methodMap).flatMap((entry) => [entry.request.name, 'response' in entry ? entry.response.name : []].flat()))
    expect(new Set(cases.map((c) => c.table))).toEqual(mapped)
  })

  it.each(cases)('$table $json: flatc reads what we write', ({ table, value, json }) => {
    expect(flatcReads(table, packed(value))).toEqual(parseKeepingNumbers(json))
  })

  it.each(cases)('$table $json: we read what flatc writes', ({ table, json }) => {
    const accessor = Tables[table].read(flatcWrites(table, json))
    expect(asFlatcShowsIt(accessor.unpack())).toEqual(parseKeepingNumbers(json))
  })
})

describe('field ids', () => {
  // Field names in id order, each with a value that is not its default.
  const layouts: Array<{ table: TableName; fields: Array<[string, string]> }> = [
    { table: 'CreateProducerTransportResponse', fields: [['id', '"x"'], ['iceParameters', '"x"'], ['iceCandidates', '"x"'], ['dtlsParameters', '"x"']] },
    { table: 'ProduceRequest', fields: [['kind', '"x"'], ['rtpParameters', '"x"'], ['access', '"x"']] },
    { table: 'ProduceResponse', fields: [['id', '"x"'], ['userSession', '"x"']] },
    { table: 'ConsumeRequest', fields: [['producerId', '"x"'], ['rtpCapabilities', '"x"']] },
    { table: 'ConsumeResponse', fields: [['id', '"x"'], ['producerId', '"x"'], ['kind', '"x"'], ['rtpParameters', '"x"']] },
    { table: 'CreateConsumerTransportResponse', fields: [['id', '"x"'], ['iceParameters', '"x"'], ['iceCandidates', '"x"'], ['dtlsParameters', '"x"']] },
    { table: 'CreateProducerPlainTransportResponse', fields: [['id', '"x"'], ['ip', '"x"'], ['port', '1'], ['rtcpPort', '1']] },
    { table: 'ChatMessageRequest', fields: [['id', '1'], ['userId', '1'], ['name', '"x"'], ['body', '"x"'], ['sentAt', '1']] },
    { table: 'ChatDeletedRequest', fields: [['ids', '[1]']] },
    { table: 'StartStreamRequest', fields: [['requestId', '"x"'], ['access', '"x"'], ['requestedBy', '"x"']] },
    { table: 'StopStreamRequest', fields: [['requestId', '"x"'], ['requestedBy', '"x"']] },
  ]

  it.each(layouts)('$table: each field lives in the vtable slot of its id', ({ table, fields }) => {
    fields.forEach(([name, value], id) => {
      const body = flatcWrites(table, `{"${name}": ${value}}`)
      const present = fields.map((_, other) => fieldPresent(body, other))
      expect(present, name).toEqual(fields.map((_, other) => other === id))
    })
  })
})

describe('defaults and absent fields', () => {
  it('writes a table without fields as a root offset, a two-entry vtable and an empty table', () => {
    const body = packed(new ProducerClosedRequestT())
    const view = new DataView(body.buffer, body.byteOffset, body.byteLength)
    const table = view.getUint32(0, true)
    const vtable = table - view.getInt32(table, true)
    expect(body.length).toBeGreaterThan(0)
    expect([view.getUint16(vtable, true), view.getUint16(vtable + 2, true)]).toEqual([4, 4])
    expect(Tables.ProducerClosedRequest.read(body)).toBeInstanceOf(generated.ProducerClosedRequest)
  })

  it('leaves a viewer count of 0 out and reads it as 0', () => {
    expect(fieldPresent(packed(new ViewerCountRequestT(0)), 0)).toBe(false)
    expect(fieldPresent(packed(new ViewerCountRequestT(3)), 0)).toBe(true)
    expect(Tables.ViewerCountRequest.read(packed(new ViewerCountRequestT(0))).count()).toBe(0)
    expect(flatcReads('ViewerCountRequest', packed(new ViewerCountRequestT(0)))).toEqual({})
  })

  it('writes an empty string, which is present, and leaves an absent one out', () => {
    const body = packed(new ProduceRequestT('', null, null))
    expect([0, 1, 2].map((id) => fieldPresent(body, id))).toEqual([true, false, false])
    const request = Tables.ProduceRequest.read(body)
    expect([request.kind(), request.rtpParameters(), request.access()]).toEqual(['', null, null])
  })

  it('reads a plain transport without rtcpPort as RTCP port 0', () => {
    const response = Tables.CreateProducerPlainTransportResponse.read(
      flatcWrites('CreateProducerPlainTransportResponse', '{"ip": "10.1.2.3", "port": 40000}'),
    )
    expect([response.id(), response.ip(), response.port(), response.rtcpPort()]).toEqual([null, '10.1.2.3', 40000, 0])
  })

  it('reads a chat message without name and body as absent strings', () => {
    const message = Tables.ChatMessageRequest.read(flatcWrites('ChatMessageRequest', '{"id": 5, "sentAt": 9}'))
    expect([message.id(), message.userId(), message.name(), message.body(), message.sentAt()]).toEqual([5n, 0, null, null, 9n])
  })

  it.each([
    { name: 'an empty ids vector', json: '{"ids": []}' },
    { name: 'no ids vector', json: '{}' },
  ])('reads a chat deletion with $name as an empty list', ({ json }) => {
    const deleted = Tables.ChatDeletedRequest.read(flatcWrites('ChatDeletedRequest', json))
    expect(deleted.idsLength()).toBe(0)
    expect(deleted.unpack().ids).toEqual([])
  })

  it('reads an empty body as every field absent', () => {
    const message = Tables.ChatMessageRequest.read(new Uint8Array(0))
    expect(asFlatcShowsIt(message.unpack())).toEqual({})
  })
})

describe('bodies that are not the table', () => {
  const chat = packed(new ChatMessageRequestT(1n, 2, 'Ann', 'hello there', 3n))
  const deleted = packed(new ChatDeletedRequestT([1n, 2n]))
  const withInt32 = (bytes: Uint8Array, at: number, value: number): Uint8Array => {
    const copy = bytes.slice()
    new DataView(copy.buffer).setInt32(at, value, true)
    return copy
  }
  const idsLengthAt = deleted.length - 20 // the length word ahead of the two 8-byte ids

  it.each([
    { name: 'two bytes', table: 'ChatMessageRequest' as const, body: new Uint8Array([1, 0]) },
    { name: 'a root offset past the end', table: 'ChatMessageRequest' as const, body: withInt32(chat, 0, 4096) },
    { name: 'a body cut inside a string', table: 'ChatMessageRequest' as const, body: chat.subarray(0, chat.length - 6) },
    { name: 'a vtable before the start', table: 'ChatMessageRequest' as const, body: withInt32(chat, chat[0], 0x7fff) },
    { name: 'a vector longer than the body', table: 'ChatDeletedRequest' as const, body: withInt32(deleted, idsLengthAt, 3) },
    { name: 'a vector of negative length', table: 'ChatDeletedRequest' as const, body: withInt32(deleted, idsLengthAt, -1) },
  ])('refuses $name, naming the table', ({ table, body }) => {
    expect(() => Tables[table].read(body)).toThrow(new RegExp(`^Cannot read ${table}: `))
  })

  it('accepts the unmodified fixtures (so the cases above fail for their own fault)', () => {
    expect(Tables.ChatMessageRequest.read(chat).body()).toBe('hello there')
    expect(Tables.ChatDeletedRequest.read(deleted).unpack().ids).toEqual([1n, 2n])
    expect(new DataView(deleted.buffer, deleted.byteOffset).getInt32(idsLengthAt, true)).toBe(2)
  })
})

describe('methods', () => {
  it('have the ids of the protocol', () => {
    const ids = Object.fromEntries(Object.entries(Method).filter(([, id]) => typeof id === 'number'))
    expect(ids).toEqual({
      CreateProducerTransport: 0, ConnectProducerTransport: 1, Produce: 2, CreateConsumerTransport: 3,
      ConnectConsumerTransport: 4, Consume: 5, Resume: 6, ProducerClosed: 7, ViewerCount: 8, StreamEnded: 9,
      CreateProducerPlainTransport: 10, ClipUpdated: 11, PostUpdated: 12, ViewerJoined: 13, ViewerLeft: 14,
      ChatMessage: 15, ChatDeleted: 16, ResumeSession: 17, StartStream: 18, StopStream: 19,
    })
  })

  it('map fifteen methods to their tables, with responses for 0 to 6 and 10 only', () => {
    const map = Object.entries(methodMap).map(([id, entry]) => [
      Number(id),
      entry.request.name,
      'response' in entry ? entry.response.name : null,
    ])
    expect(map).toEqual([
      [0, 'CreateProducerTransportRequest', 'CreateProducerTransportResponse'],
      [1, 'ConnectProducerTransportRequest', 'ConnectProducerTransportResponse'],
      [2, 'ProduceRequest', 'ProduceResponse'],
      [3, 'CreateConsumerTransportRequest', 'CreateConsumerTransportResponse'],
      [4, 'ConnectConsumerTransportRequest', 'ConnectConsumerTransportResponse'],
      [5, 'ConsumeRequest', 'ConsumeResponse'],
      [6, 'ResumeRequest', 'ResumeResponse'],
      [7, 'ProducerClosedRequest', null],
      [8, 'ViewerCountRequest', null],
      [9, 'StreamEndedRequest', null],
      [10, 'CreateProducerPlainTransportRequest', 'CreateProducerPlainTransportResponse'],
      [15, 'ChatMessageRequest', null],
      [16, 'ChatDeletedRequest', null],
      [18, 'StartStreamRequest', null],
      [19, 'StopStreamRequest', null],
    ])
  })
})

describe('generated classes', () => {
  it('are what flatc makes of the schema today', () => {
    const script = fileURLToPath(new URL('../../scripts/gen-rpc.sh', import.meta.url))
    expect(() => execFileSync(script, ['--check'], { timeout: 60000, stdio: 'pipe' })).not.toThrow()
  })
})
