// Renders icon.svg into the program's own icons in desktop/icons/, which the
// node embeds (the C++ build needs no Node.js, so they are committed and
// check-dist compares them with a fresh render):
//   velora.ico        the application icon and the tray's normal state:
//                     eight 32-bit PNG images of 16 to 256 pixels
//   velora-alert.ico  the tray's busy and fault states: the same artwork
//                     with a warning badge, eight images of 256 down to 16
//   velora-256.png    the window and tray icon on Linux desktops
// Usage: node scripts/app-icon.mjs [output folder]
import { mkdir, readFile, writeFile } from 'node:fs/promises'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { Resvg } from '@resvg/resvg-js'

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..')
const out = resolve(root, process.argv[2] ?? '../desktop/icons')
const sizes = [16, 20, 24, 32, 48, 64, 128, 256]

// An ICO whose entries are whole PNG files (Windows Vista and later read
// them): a 6-byte header, one 16-byte entry per image, then the images.
function icoOfPngs(pngs) {
  const header = Buffer.alloc(6 + 16 * pngs.length)
  header.writeUInt16LE(0, 0)
  header.writeUInt16LE(1, 2)
  header.writeUInt16LE(pngs.length, 4)
  let offset = header.length
  pngs.forEach(({ size, png }, i) => {
    const at = 6 + 16 * i
    header.writeUInt8(size >= 256 ? 0 : size, at)
    header.writeUInt8(size >= 256 ? 0 : size, at + 1)
    header.writeUInt8(0, at + 2)
    header.writeUInt8(0, at + 3)
    header.writeUInt16LE(1, at + 4)
    header.writeUInt16LE(32, at + 6)
    header.writeUInt32LE(png.length, at + 8)
    header.writeUInt32LE(offset, at + 12)
    offset += png.length
  })
  return Buffer.concat([header, ...pngs.map(({ png }) => png)])
}

// A red disc with a white exclamation mark over the lower right quarter,
// large enough to read at 16 pixels, ringed in white so it stands off the
// artwork.
const badge = `
  <circle cx="46" cy="46" r="17" fill="#ffffff"/>
  <circle cx="46" cy="46" r="14" fill="#d64541"/>
  <rect x="43" y="34" width="6" height="15" rx="3" fill="#ffffff"/>
  <circle cx="46" cy="55" r="3.2" fill="#ffffff"/>`

const render = (svg, size) => new Resvg(svg, { fitTo: { mode: 'width', value: size } }).render().asPng()
const imagesOf = (svg, list) => list.map((size) => ({ size, png: render(svg, size) }))

const svg = await readFile(join(root, 'icon.svg'), 'utf8')
const alert = svg.replace('</svg>', `${badge}\n</svg>`)
await mkdir(out, { recursive: true })
await writeFile(join(out, 'velora.ico'), icoOfPngs(imagesOf(svg, sizes)))
await writeFile(join(out, 'velora-alert.ico'), icoOfPngs(imagesOf(alert, [...sizes].reverse())))
await writeFile(join(out, 'velora-256.png'), render(svg, 256))
console.log(`program icons written to ${out}`)
