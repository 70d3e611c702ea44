// Renders icon.svg into the favicon set and writes the web manifest into the
// folder Vite copies verbatim into dist/ (default: build-public/).
import { mkdir, readFile, writeFile } from 'node:fs/promises'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { Resvg } from '@resvg/resvg-js'
import pngToIco from 'png-to-ico'

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..')
const out = resolve(root, process.argv[2] ?? 'build-public')

const manifest = {
  name: 'Velora 2.0',
  short_name: 'Velora',
  start_url: '/',
  display: 'standalone',
  background_color: '#f6f1ea',
  theme_color: '#c9977f',
  icons: [
    { src: '/favicon-16x16.png', sizes: '16x16', type: 'image/png' },
    { src: '/favicon-32x32.png', sizes: '32x32', type: 'image/png' },
    { src: '/app-icon-256.png', sizes: '256x256', type: 'image/png' },
  ],
}

function render(svg, size) {
  const resvg = new Resvg(svg, { fitTo: { mode: 'width', value: size } })
  return resvg.render().asPng()
}

const svg = await readFile(join(root, 'icon.svg'), 'utf8')
await mkdir(out, { recursive: true })
await writeFile(join(out, 'favicon-16x16.png'), render(svg, 16))
await writeFile(join(out, 'favicon-32x32.png'), render(svg, 32))
await writeFile(join(out, 'app-icon-256.png'), render(svg, 256))
const ico = await pngToIco([16, 32, 48, 64].map((s) => render(svg, s)))
await writeFile(join(out, 'favicon.ico'), ico)
await writeFile(join(out, 'manifest.webmanifest'), JSON.stringify(manifest, null, 2) + '\n')
console.log(`icons and manifest written to ${out}`)
