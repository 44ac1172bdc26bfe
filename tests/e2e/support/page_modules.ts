// The page's own shell modules (ui/src/native), bundled for a test to install in the real page as
// window.__native, so that a test exercises exactly the code the page's screens call.
import { build } from 'esbuild'
import { resolve } from 'node:path'

const source = process.env.KELVANE_SOURCE_DIR || resolve(__dirname, '../../..')
const nativeDir = resolve(source, 'ui/src/native')
const modules = ['app', 'asset', 'dialog', 'event', 'http', 'notification', 'opener', 'path', 'secret', 'shell', 'store', 'window']

let bundled: Promise<string> | undefined

export function pageModules(): Promise<string> {
  bundled ??= build({
    stdin: {
      contents: modules.map((m) => `export * as ${m} from './${m}'`).join('\n'),
      resolveDir: nativeDir,
      loader: 'ts',
    },
    bundle: true,
    format: 'iife',
    globalName: '__native',
    target: 'es2022',
    write: false,
  }).then((result) => `${result.outputFiles[0].text}\nwindow.__native = __native;`)
  return bundled
}
