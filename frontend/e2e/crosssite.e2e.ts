// Another web site open in the same browser as the node's page must not be
// able to drive the node: images, links and form posts it makes reach the
// API from this PC, so the node tells them apart by what the browser says
// about where they come from.
import { createServer, type Server } from 'node:http'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { openUI, startNode, type Node, type UI } from './fixture'

let node: Node
let ui: UI
let site: Server
let sitePort = 0

// The foreign page: what a malicious or compromised site would embed.
const attackPage = (api: string) => `<!doctype html><html><body>
<img src="${api}/api/logs/clear">
<img src="${api}/api/copy-clipboard?text=pwned">
<img src="${api}/api/jobs/cancel?id=0000">
<img src="${api}/api/printers/scan">
<form id="f" method="POST" action="${api}/api/settings" enctype="text/plain">
  <input name='{"nodeName":"pwned","x":"' value='"}'>
</form>
<form id="w" method="POST" action="${api}/api/whitelist" enctype="application/x-www-form-urlencoded" target="out">
  <input name="items" value="1">
</form>
<iframe name="out"></iframe>
<script>
  fetch("${api}/api/logs/clear", { method: "POST", mode: "no-cors" }).finally(() => {
    document.getElementById("w").submit()
    setTimeout(() => document.getElementById("f").submit(), 200)
  })
</script>
</body></html>`

interface Settings {
  nodeName: string
}
interface LogPage {
  logs: { msg: string }[]
}

beforeAll(async () => {
  node = await startNode({ config: { nodeName: 'e2e-node' } })
  site = createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html; charset=utf-8')
    res.end(attackPage(`http://127.0.0.1:${node.port}`))
  })
  await new Promise<void>((ok) => site.listen(0, '127.0.0.1', ok))
  const addr = site.address()
  sitePort = typeof addr === 'object' && addr !== null ? addr.port : 0
  ui = await openUI(node)
})

afterAll(async () => {
  await ui?.close()
  await new Promise<void>((ok) => (site ? site.close(() => ok()) : ok()))
  await node?.stop()
})

describe('pages of other sites', () => {
  // localhost is another site than 127.0.0.1; another port of 127.0.0.1 is
  // the same site but another origin. Neither is the node's page.
  for (const host of ['localhost', '127.0.0.1']) {
    it(`change nothing when served from ${host}`, async () => {
      const before = await node.api<LogPage>('/api/logs')
      expect(before.logs.length).toBeGreaterThan(0)
      const page = await ui.context.newPage()
      const answered: string[] = []
      page.on('response', (r) => {
        if (r.url().includes(`:${node.port}/api/`)) answered.push(`${r.status()} ${new URL(r.url()).pathname}`)
      })
      await page.goto(`http://${host}:${sitePort}/`)
      // The form post navigates the page to the node's refusal.
      await page.waitForURL(`**/api/settings`, { timeout: 15_000 })
      await page.close()

      const settings = await node.api<Settings>('/api/settings')
      expect(settings.nodeName).toBe('e2e-node')
      const after = await node.api<LogPage>('/api/logs')
      expect(after.logs.length).toBeGreaterThanOrEqual(before.logs.length)
      expect(after.logs.some((l) => l.msg.includes('pwned'))).toBe(false)
      expect(answered.length).toBeGreaterThan(0)
      for (const a of answered) expect(a.startsWith('403 ')).toBe(true)
    })
  }
})
