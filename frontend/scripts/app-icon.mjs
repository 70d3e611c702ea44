// Renders icon.svg into the Windows program's icon (desktop/windows/velora.ico):
// eight 32-bit PNG images of 16 to 256 pixels, the Web UI's artwork. The ICO
// is committed, so the Windows build needs no Node.js; run this after a
// change of icon.svg.
import { readFile, writeFile } from 'node:fs/promises'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { Resvg } from '@resvg/resvg-js'

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..')
const out = resolve(root, process.argv[2] ?? '../desktop/windows/velora.ico')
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

const svg = await readFile(join(root, 'icon.svg'), 'utf8')
const images = sizes.map((size) => ({ size, png: new Resvg(svg, { fitTo: { mode: 'width', value: size } }).render().asPng() }))
await writeFile(out, icoOfPngs(images))
console.log(`application icon written to ${out}`)
