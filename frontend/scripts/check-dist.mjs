// Rebuilds the Web UI from its sources into a temporary folder and compares
// it with frontend/dist, which the node embeds: a source change without the
// rebuilt dist fails here. Type-checks the page and the build files first, as
// `npm run build` does.
import { execFileSync } from 'node:child_process'
import { mkdtemp, readdir, readFile, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { dirname, join, relative, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..')
const bin = (name) => join(root, 'node_modules', '.bin', name)

async function files(dir) {
  const out = []
  for (const e of await readdir(dir, { withFileTypes: true, recursive: true })) {
    if (e.isFile()) out.push(relative(dir, join(e.parentPath ?? e.path, e.name)))
  }
  return out.sort()
}

const tmp = await mkdtemp(join(tmpdir(), 'velora-dist-'))
try {
  const run = (cmd, args) => execFileSync(cmd, args, { cwd: root, stdio: ['ignore', 'ignore', 'inherit'] })
  run(bin('vue-tsc'), ['--noEmit'])
  run(bin('vue-tsc'), ['--noEmit', '-p', 'tsconfig.node.json'])
  // The icons go to the generated public folder vite copies from, as in a build.
  run(process.execPath, [join(root, 'scripts', 'icons.mjs')])
  run(bin('vite'), ['build', '--logLevel', 'error', '--outDir', join(tmp, 'dist'), '--emptyOutDir'])
  const want = await files(join(tmp, 'dist'))
  const have = await files(join(root, 'dist'))
  const problems = []
  for (const f of new Set([...want, ...have])) {
    if (!want.includes(f)) problems.push(`${f}: in dist but not built from the sources`)
    else if (!have.includes(f)) problems.push(`${f}: built from the sources but missing in dist`)
    else if (!(await readFile(join(tmp, 'dist', f))).equals(await readFile(join(root, 'dist', f))))
      problems.push(`${f}: differs from what the sources build`)
  }
  // The program's icons (desktop/icons) are rendered from the same artwork.
  const icons = resolve(root, '..', 'desktop', 'icons')
  run(process.execPath, [join(root, 'scripts', 'app-icon.mjs'), join(tmp, 'icons')])
  const wantIcons = await files(join(tmp, 'icons'))
  const haveIcons = await files(icons)
  for (const f of new Set([...wantIcons, ...haveIcons])) {
    if (!wantIcons.includes(f)) problems.push(`desktop/icons/${f}: not rendered from icon.svg`)
    else if (!haveIcons.includes(f)) problems.push(`desktop/icons/${f}: rendered from icon.svg but missing`)
    else if (!(await readFile(join(tmp, 'icons', f))).equals(await readFile(join(icons, f))))
      problems.push(`desktop/icons/${f}: differs from what icon.svg renders`)
  }
  if (problems.length > 0) {
    console.error('frontend/dist or desktop/icons does not match its sources:\n  ' + problems.join('\n  '))
    console.error('Run `npm run build` in frontend/ and commit frontend/dist and desktop/icons.')
    process.exit(1)
  }
  console.log(`frontend/dist matches its sources (${have.length} files)`)
} finally {
  await rm(tmp, { recursive: true, force: true })
}
