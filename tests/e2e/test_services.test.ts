// A test run's services: with KELVANE_TEST_SERVICES=1 the program takes its service host and a throw-away CA
// from the environment; the page's HTTP client and the web view then trust that CA for the loopback service,
// and without the switch they trust nothing of it.
import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs'
import { createServer, type Server } from 'node:https'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import type { AddressInfo } from 'node:net'
import { pageModules } from './support/page_modules'
import { programBinary } from './support/program_binary'
import { startProgram, type ProgramSession } from './support/webdriver'
import { startXvfb, type Xvfb } from './support/xvfb'
import { removeScratch } from './support/scratch'

const binary = programBinary()

// A CA and a certificate for 127.0.0.1 signed by it, made for this run only.
function makeCertificates(dir: string) {
  const run = (args: string[]) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' })
  run(['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '1', '-subj', '/CN=Kelvane test CA'])
  run(['req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1'])
  writeFileSync(join(dir, 'ext.cnf'), 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n')
  run(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.pem', '-days', '1', '-extfile', 'ext.cnf'])
  return { ca: join(dir, 'ca.pem'), key: readFileSync(join(dir, 'server.key')), cert: readFileSync(join(dir, 'server.pem')) }
}

describe('test services from the environment', () => {
  let xvfb: Xvfb
  let home: string
  let server: Server
  let host: string
  let ca: string
  let modules: string
  let program: ProgramSession | undefined

  beforeAll(async () => {
    modules = await pageModules()
    xvfb = await startXvfb()
    home = mkdtempSync(join(tmpdir(), 'kelvane-e2e-tls-'))
    const certificates = makeCertificates(home)
    ca = certificates.ca
    server = createServer({ key: certificates.key, cert: certificates.cert }, (req, res) => {
      res.writeHead(200, { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*' })
      res.end(JSON.stringify({ path: req.url }))
    })
    await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve))
    host = `127.0.0.1:${(server.address() as AddressInfo).port}`
  })

  afterAll(async () => {
    await program?.close()
    await xvfb?.stop()
    server?.close()
    if (home) removeScratch(home)
  })

  async function run(env: Record<string, string>) {
    program = await startProgram({
      binary,
      display: xvfb.display,
      env: { HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CACHE_HOME: join(home, 'cache'), ...env },
    })
    await program.execute(modules)
    const result = await program.executeAsync<Record<string, unknown>>(
      `const done = arguments[arguments.length - 1];
       const [host] = arguments;
       (async () => {
         const native = window.__native;
         const settings = await native.app.getServiceSettings();
         let shell, view;
         try { const r = await native.http.fetch('https://' + host + '/api/user'); shell = [r.status, await r.json()] } catch (e) { shell = String(e) }
         try { const r = await fetch('https://' + host + '/api/page'); view = [r.status, await r.json()] } catch (e) { view = String(e) }
         return { serviceHost: settings.serviceHost, shell, view };
       })().then(done, (e) => done({ error: String(e) }));`,
      [host],
    )
    const output = program.output()
    await program.close()
    program = undefined
    return { result, output }
  }

  test('with the switch: the service host and CA are taken, for the HTTP client and the web view', async () => {
    const { result, output } = await run({ KELVANE_TEST_SERVICES: '1', KELVANE_SERVICE_HOST: host, KELVANE_TEST_CA_FILE: ca })
    expect(result.serviceHost, output).toBe(host)
    expect(output).toContain('[setup] the web view accepts the test service\'s certificate for 127.0.0.1')
    expect(result.shell).toEqual([200, { path: '/api/user' }])
    expect(result.view).toEqual([200, { path: '/api/page' }])
    expect(output.match(/test services in use/g)?.length).toBe(1)
  })

  test('with the switch, a service host that is not a loopback host is ignored and said', async () => {
    const { result, output } = await run({ KELVANE_TEST_SERVICES: '1', KELVANE_SERVICE_HOST: 'service.example:443', KELVANE_TEST_CA_FILE: ca })
    expect(result.serviceHost).not.toBe('service.example:443')
    expect(output).toContain('[setup] KELVANE_SERVICE_HOST ignored: service.example:443 is not a loopback host')
    // The loopback server is not the service, so the page's client may not reach it.
    expect(result.shell).toBe('Command plugin:http|fetch not allowed')
  })

  test('without the switch: neither the host nor the CA is taken', async () => {
    const { result, output } = await run({ KELVANE_SERVICE_HOST: host, KELVANE_TEST_CA_FILE: ca })
    expect(result.serviceHost).not.toBe(host)
    // The address is outside the build's scope, and the web view does not trust the certificate.
    expect(result.shell).toBe('Command plugin:http|fetch not allowed')
    expect(result.view).toBe('TypeError: Load failed')
    expect(output).not.toMatch(/test services in use/)
  })
})
