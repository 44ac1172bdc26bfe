// A throw-away certificate authority and one server certificate for the loopback names, made with openssl
// in a temporary folder. Nothing here touches the system's trust store: a client trusts the CA only when it
// is handed the CA file.

import { execFile } from 'node:child_process'
import { mkdtemp, readFile, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { promisify } from 'node:util'

const run = promisify(execFile)

async function openssl(args, cwd) {
  try {
    await run('openssl', args, { cwd })
  } catch (error) {
    throw new Error(`openssl ${args[0]} failed: ${error.stderr || error.message}`)
  }
}

/**
 * Makes a CA and a server certificate for 127.0.0.1, ::1 and localhost, valid for two days.
 * @param {string} [dir] folder to write into; a new temporary folder when absent
 * @returns {Promise<{dir: string, caFile: string, keyFile: string, certFile: string, key: Buffer, cert: Buffer, ca: Buffer}>}
 */
export async function makeTestCertificates(dir) {
  const folder = dir ?? (await mkdtemp(join(tmpdir(), 'kelvane-fake-service-')))
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes']
  await openssl(
    ['req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Kelvane test CA',
      '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign'],
    folder,
  )
  await openssl(['req', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1'], folder)
  await writeFile(
    join(folder, 'server.ext'),
    [
      'basicConstraints=critical,CA:FALSE',
      'keyUsage=critical,digitalSignature,keyEncipherment',
      'extendedKeyUsage=serverAuth',
      'subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost',
      '',
    ].join('\n'),
  )
  await openssl(
    ['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-days', '2',
      '-extfile', 'server.ext', '-out', 'server.pem'],
    folder,
  )
  const [key, cert, ca] = await Promise.all(['server.key', 'server.pem', 'ca.pem'].map((name) => readFile(join(folder, name))))
  return {
    dir: folder,
    caFile: join(folder, 'ca.pem'),
    keyFile: join(folder, 'server.key'),
    certFile: join(folder, 'server.pem'),
    key,
    cert,
    ca,
  }
}
